// WAVE ADPCM (format tag 2, 4 bits per sample, mono or stereo) to linear PCM.
#pragma once
#include <cstdint>

#include "win16/mmsystem.h"

namespace mavode {

// Decodes the dwSrcLen compressed bytes at hpSrc, block after block, into hpDst and returns
// the number of output bytes of complete sample frames: 8-bit unsigned when lpwfPCM's
// wBitsPerSample is 8 (or lpwfPCM is null), else 16-bit signed little-endian.
// dwFormatBytes is how many bytes of the format record at lpwfADPCM are really there (its
// coefficient table is read no further), dwDstLen the room at hpDst: decoding stops where
// either would be overrun. A predictor index outside the table, or a channel count other
// than 1 or 2, yields 0 for the whole call.
std::uint32_t adpcmDecode4Bit(const win16::ADPCMWAVEFORMAT* lpwfADPCM, const unsigned char* hpSrc,
                              const win16::PCMWAVEFORMAT* lpwfPCM, unsigned char* hpDst,
                              std::uint32_t dwSrcLen, std::uint32_t dwFormatBytes, std::uint32_t dwDstLen);

// The blocks of dwSrcLen bytes at hpSrc, nBlockAlign bytes each (the last may be shorter),
// each decoded as its own call of adpcmDecode4Bit with room dwDstLenPerBlock would decode it,
// the output of each right after the previous one's. Returns the bytes of all of them; hpDst
// must hold the block count times dwDstLenPerBlock. Whole blocks are decoded side by side.
std::uint32_t adpcmDecodeBlocks(const win16::ADPCMWAVEFORMAT* lpwfADPCM, const unsigned char* hpSrc,
                                const win16::PCMWAVEFORMAT* lpwfPCM, unsigned char* hpDst,
                                std::uint32_t dwSrcLen, std::uint32_t dwFormatBytes,
                                std::uint32_t dwDstLenPerBlock);

}  // namespace mavode
