// RIFF WAVE reader: walks the chunks after the 12-byte file header, keeps a copy of the
// "fmt " chunk for the engine (and the ADPCM decoder), and stops at the head of "data".
#include <cstdlib>
#include <cstring>

#include "mavode/mavode.h"
#include "mavode/readers.h"

namespace mavode {

namespace {

struct chunk_header {
  char chunk[4];
  std::int32_t length;
};

// Reads the 8-byte chunk head; false at the end of the file.
bool read_chunk_head(chunk_header& ch) {
  unsigned char raw[8];
  if (!readers::read_bytes(infile, raw, sizeof raw)) return false;
  std::memcpy(ch.chunk, raw, 4);
  ch.length = static_cast<std::int32_t>(readers::le32(raw + 4));
  return true;
}

// Replaces the state's format records by a fresh copy of the chunk and an output record.
// A file with several "fmt " chunks keeps only the last, so nothing is lost on the way.
void keep_format_chunk(void* copy, std::uint32_t bytes) {
  std::free(adpcm_data);
  std::free(pcm_data);
  adpcm_data = static_cast<win16::ADPCMWAVEFORMAT*>(copy);
  adpcm_data_bytes = bytes;
  pcm_data = static_cast<win16::PCMWAVEFORMAT*>(std::calloc(1, sizeof(win16::PCMWAVEFORMAT)));
}

// An ADPCM record the engine and decoder can work with: one or two channels (the decoder
// keeps two), a block that holds at least its header, the whole coefficient table inside
// the copied chunk, and blocks whose samples fit the engine's output buffer of four times
// nBlockAlign bytes.
bool adpcm_record_usable() {
  constexpr std::uint32_t table_offset = 22;
  if (adpcm_data == nullptr || pcm_data == nullptr || adpcm_data_bytes < table_offset) return false;
  const auto& f = *adpcm_data;
  const std::uint32_t channels = f.wfx.nChannels;
  if (channels != 1 && channels != 2) return false;
  if (f.wfx.nBlockAlign < 7 * channels) return false;
  if (table_offset + 4u * f.wNumCoef > adpcm_data_bytes) return false;
  return std::uint32_t{f.wSamplesPerBlock} * channels <= 4u * f.wfx.nBlockAlign;
}

}  // namespace

int wav() {
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return 0;

  // The coding the command line (or an earlier reader) asked for: a second "fmt " chunk
  // starts again from it, so that style 3 always belongs to the format record kept.
  const std::int16_t preset_style = style;
  const long long file_length = readers::stream_length(infile);

  // Leaving with style 3 promises the engine a usable ADPCM record. When the record is
  // not, a claimed file plays nothing and a declined one loses the ADPCM coding.
  auto finish = [&](int claimed) {
    if (style == kStyleAdpcm && !adpcm_record_usable()) {
      if (claimed) {
        data_bytes = 0;
        adpcm_bytes = 0;
      } else {
        style = preset_style;
      }
    }
    return claimed;
  };

  type = "wav";
  std::fseek(infile, 12, SEEK_SET);

  chunk_header ch{};
  bool at_data = false;
  bool more = read_chunk_head(ch);
  while (more) {
    if (std::memcmp(ch.chunk, "data", 4) == 0) {
      at_data = true;
      break;
    }
    long long length = ch.length;
    if (length & 1) ++length;
    const bool is_format = std::memcmp(ch.chunk, "fmt ", 4) == 0;
    if (is_format && length < 16) {
      type = nullptr;
      return finish(0);
    }
    // A length that is negative or runs past the end of the file ends the walk the way
    // the end of the file does; following it would go backwards forever or read nothing.
    if (length < 0 || length > file_length - readers::position(infile)) break;

    if (is_format) {
      void* copy = std::malloc(static_cast<std::size_t>(length));
      if (copy == nullptr || !readers::read_bytes(infile, copy, static_cast<std::size_t>(length))) {
        std::free(copy);
        break;
      }
      keep_format_chunk(copy, static_cast<std::uint32_t>(length));
      if (style == kStyleAdpcm) style = preset_style;
      const auto& f = adpcm_data->wfx;
      if (f.wBitsPerSample == 16) {
        style = kStyleSigned;
        size = kSize16BitLsbFirst;
      }
      if (f.wFormatTag == 2) {
        style = kStyleAdpcm;
        if (pcm_data != nullptr) pcm_data->wBitsPerSample = 8;
      }
      if (f.wFormatTag != 1 && f.wFormatTag != 2) {
        type = nullptr;
        return finish(0);
      }
      if (f.nChannels > 1) stereo = 1;
      if (speed == 0) speed = static_cast<std::uint16_t>(f.nSamplesPerSec);
    } else {
      readers::skip(infile, length, file_length);
    }
    more = read_chunk_head(ch);
  }

  if (!at_data) readers::seek_to(infile, file_length, file_length);
  const std::uint32_t bytes = at_data ? static_cast<std::uint32_t>(ch.length) : 0;
  data_bytes = bytes;
  adpcm_bytes = bytes;
  return finish(1);
}

}  // namespace mavode
