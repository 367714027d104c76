#!/usr/bin/env bash
# Installs what building and testing the toolkit needs, on Debian, only where it is missing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git libgtest-dev libgmock-dev
      portaudio19-dev libasound2-dev libpng-dev sox libsox-fmt-base
      clang libclang-rt-dev llvm pandoc man-db dpkg-dev
      libsndfile1-dev libsoxr-dev flac lame vorbis-tools
      python3-minimal python3-dev python3-numpy pybind11-dev
      nlohmann-json3-dev espeak-ng parallel slurm-wlm munge
      libcpp-httplib-dev chromium chromium-driver python3-selenium libcli11-dev strace)
# The viewer page's tests run under `node --test`; any node on PATH will do.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
