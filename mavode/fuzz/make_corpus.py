#!/usr/bin/env python3
"""Writes the fuzz seed corpus: one small file per format, common ones by sox, rare ones by hand.

Run from anywhere: python3 mavode/fuzz/make_corpus.py (needs sox).
"""
import math
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def tone(frames, channels, rate=8000):
    """Signed 16-bit little-endian samples of a short chord."""
    out = bytearray()
    for i in range(frames):
        for c in range(channels):
            v = int(12000 * math.sin(2 * math.pi * (440 + 110 * c) * i / rate))
            out += struct.pack("<h", v)
    return bytes(out)


def sox(name, frames, channels, rate, *args):
    with tempfile.NamedTemporaryFile(suffix=".raw") as src:
        src.write(tone(frames, channels, rate))
        src.flush()
        subprocess.run(["sox", "-D", "-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16", "-c", str(channels),
                        src.name, *args, os.path.join(OUT, name)], check=True)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    sox("wav_u8_mono.wav", 300, 1, 8000, "-e", "unsigned", "-b", "8")
    sox("wav_s16_stereo.wav", 200, 2, 44100, "-e", "signed", "-b", "16")
    sox("wav_adpcm_mono.wav", 600, 1, 8000, "-e", "ms-adpcm")
    sox("wav_adpcm_stereo.wav", 600, 2, 22050, "-e", "ms-adpcm")
    # enough whole blocks for the decoder to run them side by side (8 mono, 4 stereo)
    sox("wav_adpcm_mono_blocks.wav", 5000, 1, 16000, "-e", "ms-adpcm")
    sox("wav_adpcm_stereo_blocks.wav", 5000, 2, 22050, "-e", "ms-adpcm")
    sox("aiff_s16_stereo.aiff", 200, 2, 22050, "-e", "signed", "-b", "16")
    sox("8svx_mono.8svx", 300, 1, 8363, "-e", "signed", "-b", "8")
    sox("au_ulaw.au", 300, 1, 8000, "-e", "mu-law")
    sox("voc_u8.voc", 300, 1, 11025, "-e", "unsigned", "-b", "8")

    # WAVE with a text chunk before the format and an odd-length chunk after it.
    fmt = struct.pack("<HHIIHH", 1, 1, 11025, 11025, 1, 8)
    body = b"LIST" + struct.pack("<I", 12) + b"INFOICMTab\0\0"
    body += b"fmt " + struct.pack("<I", 16) + fmt
    body += b"junk" + struct.pack("<I", 3) + b"xyz\0"
    data = bytes(range(256)) * 2
    body += b"data" + struct.pack("<I", len(data)) + data
    write("wav_chunks.wav", b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body)

    # Little-endian AU with an annotation, 16-bit stereo.
    samples = tone(100, 2)
    write("au_little.au", b"dns." + struct.pack("<IIIII", 32, len(samples), 3, 8000, 2) + b"comment\0" + samples)

    # VOC: text, extended stereo block, then sound data and the terminator.
    voc = b"Creative Voice File\x1a" + struct.pack("<HHH", 26, 0x010A, 0x1129)
    voc += bytes([5]) + (6).to_bytes(3, "little") + b"hello\0"
    voc += bytes([8]) + (4).to_bytes(3, "little") + struct.pack("<HBB", 59731, 0, 1)
    sound = bytes((128 + int(60 * math.sin(i / 5))) & 0xFF for i in range(400))
    voc += bytes([1]) + (2 + len(sound)).to_bytes(3, "little") + bytes([166, 0]) + sound + b"\0"
    write("voc_stereo.voc", voc)

    # "SOUND" header, two-zero header, and a module with two patterns.
    write("sndt.snd", b"SOUND" + bytes(15) + struct.pack("<H", 8000) + bytes(102) + sound)
    write("sndr.snd", struct.pack("<HhI", 0, 11025, 0) + sound)
    order = bytes([0, 1]) + bytes(126)
    module = b"corpus song" + bytes(941) + order + b"M.K." + bytes(2 * 1024 + 4) + sound
    write("module.mod", module)

    # IFF with text chunks and an odd-length chunk before the voice header.
    iff = b"ANNO" + struct.pack(">I", 5) + b"notes\0" + b"NAME" + struct.pack(">I", 4) + b"name"
    iff += b"VHDR" + struct.pack(">IIIHBBI", len(sound), 0, 0, 8363, 1, 0, 0x10000)
    iff += b"BODY" + struct.pack(">I", len(sound)) + sound
    write("8svx_chunks.8svx", b"FORM" + struct.pack(">I", 4 + len(iff)) + b"8SVX" + iff)

    write("raw.raw", sound)

    # Damaged headers the readers must refuse to follow.
    def riff(body):
        return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body

    write("damaged_wav_negative_chunk.wav",
          riff(b"fmt " + struct.pack("<I", 16) + fmt + b"LIST" + struct.pack("<i", -8) + b"data" +
               struct.pack("<I", len(sound)) + sound))
    write("damaged_wav_huge_fmt.wav", riff(b"fmt " + struct.pack("<I", 0x7FFFFFFF) + fmt + sound))
    adpcm = struct.pack("<HHIIHHHHH", 2, 3, 8000, 4000, 256, 4, 32, 500, 7) + bytes(28)
    write("damaged_wav_adpcm_channels.wav",
          riff(b"fmt " + struct.pack("<I", len(adpcm)) + adpcm + b"data" + struct.pack("<I", len(sound)) + sound))
    write("damaged_au_huge_header.au", b".snd" + struct.pack(">IIIII", 0xFFFFFFF0, 0, 1, 8000, 1) + sound)
    write("damaged_voc_negative_offset.voc", b"Creative Voice File\x1a" + struct.pack("<HHH", 0x8000, 0x010A, 0x1129) +
          bytes([1]) + (2 + len(sound)).to_bytes(3, "little") + bytes([166, 0]) + sound)
    comm = struct.pack(">HIH", 2, 100, 16) + bytes([0x7F, 0xFF, 0x80]) + bytes(7)
    write("damaged_aiff_infinite_rate.aiff",
          b"FORM" + struct.pack(">I", 0) + b"AIFF" + b"COMM" + struct.pack(">I", 18) + comm + b"SSND" +
          struct.pack(">III", 8 + len(sound), 0, 0) + sound)


if __name__ == "__main__":
    main()
