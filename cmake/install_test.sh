#!/bin/sh
# Installs the build into a scratch prefix and runs what landed there as a user would: every
# program with its manual page, the data files beside them, the Python module.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for p in earmodel pitchtrack kestro mavode amview amwatch speechkit; do
  [ -x "$prefix/bin/$p" ] || { echo "not installed: bin/$p"; exit 1; }
  [ -s "$prefix/share/man/man1/$p.1" ] || { echo "not installed: the manual page $p(1)"; exit 1; }
  grep -q "^\.TH \"\{0,1\}$p" "$prefix/share/man/man1/$p.1" ||
    { echo "the manual page $p(1) does not read as one"; exit 1; }
done
# apropos finds every page by its NAME line once the installed pages are indexed (the index
# lands in the scratch prefix).
if command -v mandb >/dev/null && command -v apropos >/dev/null; then
  mandb -q "$prefix/share/man" 2>/dev/null || true
  found=$(apropos -M "$prefix/share/man" speech 2>/dev/null)
  for p in earmodel pitchtrack kestro mavode amview amwatch speechkit; do
    echo "$found" | grep -q "^$p " || { echo "apropos speech does not find $p(1): $found"; exit 1; }
  done
fi
[ -s "$prefix/share/speechkit/coeff.dat" ] || { echo "not installed: share/speechkit/coeff.dat"; exit 1; }
[ -s "$prefix/bin/mavode.hlp" ] || { echo "not installed: mavode.hlp beside the program"; exit 1; }
"$prefix/bin/earmodel" --help | grep -q coeff.dat
"$prefix/bin/pitchtrack" --help | grep -q pit
"$prefix/bin/speechkit" --help >/dev/null
module=$(ls -d "$prefix"/lib/python3*/dist-packages 2>/dev/null | head -1)
[ -n "$module" ] || { echo "not installed: the Python module"; exit 1; }
PYTHONPATH="$module" /usr/bin/python3 -c "import speechkit, numpy; env, syn = speechkit.earmodel(numpy.zeros(1600, 'int16')); assert env.shape == (10, 40)"
echo "installed and ran: $prefix"
