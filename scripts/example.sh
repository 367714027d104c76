#!/usr/bin/env bash
# Sets everything up and runs the whole toolkit on the shipped speech example:
#   kestro records it (from the example signal, or from the microphone with --mic),
#   pitchtrack and earmodel analyse the recording while amwatch shows their progress,
#   amview draws the picture, and mavode plays the recording.
# Usage: bash scripts/example.sh [--mic] [OUTPUT_FOLDER]   (default folder: example-out)
# A relative OUTPUT_FOLDER is taken from where you run the script.
# With KIT_BIN=FOLDER the programs already built there are used (no set-up, no build).
set -euo pipefail

mic=0
if [ "${1:-}" = "--mic" ]; then mic=1; shift; fi
out=${1:-example-out}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cd "$(dirname "$0")/.."
root=$PWD
if [ -n "${KIT_BIN:-}" ]; then
  bin=$(cd "$KIT_BIN" && pwd)
else
  bash scripts/deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" >/dev/null
  bin=$root/build/bin
fi

cd "$out"
example=$root/examples/speech16k.raw
rate=16000
samples=$(( $(stat -c %s "$example") / 2 ))
# Half a sample more, so that the recorder's truncation of rate x time gives every sample.
# In whole microseconds, rounded down: (n + 0.5) / r = (2n + 1) / 2r.
us=$(( (2 * samples + 1) * 1000000 / (2 * rate) ))
seconds=$(printf '%d.%06d' $(( us / 1000000 )) $(( us % 1000000 )))

echo "== kestro: recording $samples samples at $rate Hz"
if [ "$mic" = 1 ]; then
  "$bin/kestro" "$seconds" "$rate" recording.raw </dev/null
else
  PC_SOUNDCARD="raw:$example" "$bin/kestro" "$seconds" "$rate" recording.raw </dev/null
fi
rec_samples=$(( $(stat -c %s recording.raw) / 2 ))

# Both analyses run at once; amwatch shows one progress line for each.
echo "== pitchtrack and earmodel"
cat > amdf.ini <<INI
input_name   recording.raw
text_name    pitch.txt
sample_rate  $rate
order        2
amdf_span_ms 20
window_ms    25
step_ms      10
f0_min       110
f0_max       400
preemph_pct  95
preemph_on   1
INI
cp recording.raw input.am
cp "$bin/coeff.dat" coeff.dat
printf '%d\n10\n' "$rec_samples" > am.par
"$bin/pitchtrack" amdf.ini > pitchtrack.log &
pitch_pid=$!
"$bin/amwatch" --pid "$pitch_pid" -- "$bin/earmodel"
wait "$pitch_pid" || { echo "pitchtrack failed:"; cat pitchtrack.log; exit 1; }
if [ -s out_err.am ]; then echo "earmodel reported:"; cat out_err.am; exit 1; fi

echo "== amview"
"$bin/amview" --pitch pitch.pit --title "Example utterance: envelope, synchrony and pitch" envsyn.am -o envsyn.png

echo "== mavode"
# A WAVE header in front of the raw samples tells the player their rate and width.
le32() { printf "\\x$(printf %02x $(( $1 & 255 )))\\x$(printf %02x $(( ($1 >> 8) & 255 )))\\x$(printf %02x $(( ($1 >> 16) & 255 )))\\x$(printf %02x $(( ($1 >> 24) & 255 )))"; }
le16() { printf "\\x$(printf %02x $(( $1 & 255 )))\\x$(printf %02x $(( ($1 >> 8) & 255 )))"; }
bytes=$(stat -c %s recording.raw)
{
  printf 'RIFF'; le32 $(( 36 + bytes )); printf 'WAVEfmt '; le32 16
  le16 1; le16 1; le32 "$rate"; le32 $(( 2 * rate )); le16 2; le16 16
  printf 'data'; le32 "$bytes"; cat recording.raw
} > recording.wav
device=${WAVE_OUT_DEVICE:-default}
if [ -z "${WAVE_OUT_DEVICE:-}" ] && ! grep -q '^ *[0-9]' /proc/asound/cards 2>/dev/null; then
  echo "no sound card on this machine: writing what would play to played.wav"
  device="wav:$out/played.wav"
fi
if ! WAVE_OUT_DEVICE=$device "$bin/mavode" recording.wav 2>mavode.log </dev/null || [ -s mavode.log ]; then
  echo "no sound output ($(head -c 200 mavode.log | tr '\n' ' ')); writing what would play to played.wav"
  device="wav:$out/played.wav"
  WAVE_OUT_DEVICE=$device "$bin/mavode" recording.wav </dev/null
fi

echo
echo "Outputs in $out:"
echo "  recording.raw   the recording (signed 16-bit, $rate Hz), recording.wav the same with a header"
echo "  pitch.txt       pitch track, one line per 10 ms (pitch.pit: the same as 16-bit values)"
echo "  out_env.am      envelope frames, out_syn.am synchrony frames, envsyn.am the two-panel image data"
echo "  envsyn.png      the picture: envelope and synchrony with the pitch contour"
case $device in wav:*) echo "  played.wav      what the player sent to the sound output";; esac
