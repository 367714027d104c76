#!/usr/bin/env bash
# How much of each parser the fuzz corpora reach: builds the fuzz targets with clang's
# source-based coverage, replays every target's seeds (and, if given, the corpora of long runs:
# a folder holding one folder per target, named after it) once, and prints line coverage per
# source file, parsers first.
#   bash scripts/fuzz-coverage.sh [BUILD_DIR] [LONG_RUN_CORPORA]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-coverage}
extra=${2:-}
bash scripts/deps.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKIT_FUZZ=ON -DKIT_COVERAGE=ON -DKIT_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
prof="$build/coverage"
rm -rf "$prof"
mkdir -p "$prof"
export LLVM_PROFILE_FILE="$PWD/$prof/%m-%p.profraw"
(cd "$build" && ctest -L fuzz-replay --output-on-failure -j"$(nproc)" >/dev/null)
objects=()
for t in "$build"/tests/*_fuzz; do
  [ -x "$t" ] || continue
  objects+=(-object "$t")
  name=$(basename "$t")
  for corpus in "$extra/$name/corpus" "$extra/$name"; do
    if [ -n "$extra" ] && [ -d "$corpus" ]; then
      "$t" -runs=0 -rss_limit_mb=2048 "$corpus" >/dev/null 2>&1 || true
      break
    fi
  done
done
llvm-profdata merge -sparse "$prof"/*.profraw -o "$prof/all.profdata"
# Sources of the programs and their layers; tests, benchmarks and the fuzz bodies themselves
# are not what is measured.
llvm-cov report "${objects[@]:1}" -instr-profile="$prof/all.profdata" \
  -ignore-filename-regex='(/tests/|/fuzz/|/bench/|/usr/|testsupport/|build)' > "$prof/report.txt"
echo "line coverage of the code the fuzz targets reach (every file of the report):"
awk 'NR>2 && $1 !~ /^-/ && $1 != "TOTAL" { printf "%-48s %8s lines %7s covered\n", $1, $8, $10 }' "$prof/report.txt"
tail -1 "$prof/report.txt"

# The parsers themselves: files that are all parser, and in files that hold more, the functions
# that read outside input (file:pattern of the function's name).
parsers=(
  "earmodel/driver.cpp:read_count|input_file"
  "earmodel/init.cpp:read_co|read_count|skip_line|coefficients_from|finite"
  "pitchtrack/params.cpp:."
  "kestro/kestro.cpp:getparameters"
  "pcdos/capture.cpp:input_from_setting"
  "pcdos/xmsdriver.cpp:setting_from"
  "mavode/WAVE.cpp:." "mavode/8SVX.cpp:." "mavode/AU.cpp:." "mavode/VOC.cpp:." "mavode/SNDT.cpp:."
  "mavode/SNDR.cpp:." "mavode/MOD.cpp:." "mavode/IEEE.cpp:." "mavode/ADPCM.cpp:." "mavode/recognise.cpp:."
  "mavode/options.cpp:."
  "win16/msgbox.cpp:WinHelp|print_section"
  "win16/wave_file.cpp:make_file_sink|looks_like_flag|take_flag|FileSink::FileSink"
  "win16/waveout.cpp:choose_backend"
  "tools/amview/files.cpp:." "tools/amview/options.cpp:."
  "tools/amwatch/procs.cpp:parse_"
  "tools/common/runfiles.cpp:read_am_par|read_pitch_params|parse_counter"
  "soundio/soundio.cpp:read_file|open_file|log_says|short_within"
  "speechkit/index.cpp:."
  "speechkit/view/npy.cpp:."
)
echo
echo "line coverage of each parser's functions:"
for entry in "${parsers[@]}"; do
  file=${entry%%:*}
  pattern=${entry#*:}
  [ -f "$file" ] || continue
  llvm-cov report "${objects[@]:1}" -instr-profile="$prof/all.profdata" -Xdemangler=c++filt \
      -show-functions "$file" 2>/dev/null |
    grep -E "$pattern" | grep -vE '^(File|Name|TOTAL|-)' |
    awk -v file="$file" '{ name = $1; for (i = 2; i <= NF - 9; ++i) name = name " " $i
                           if ($(NF-5) > 0) printf "  %-26s %8s of %4d lines  %s\n", file, $(NF-3), $(NF-5), name }' |
    cut -c1-160
done
