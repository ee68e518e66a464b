#!/usr/bin/env bash
# Installs every Debian package lom needs to build, test and benchmark.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PKGS=(
  build-essential g++ cmake ninja-build pkg-config git python3
  libzstd-dev libbz2-dev zlib1g-dev liblzma-dev
  libtbb-dev librust-blake3-dev libdivsufsort-dev rapidjson-dev
  libexpat1-dev libspng-dev libminizip-dev libfmt-dev libisal-dev libicu-dev
  libcurl4-openssl-dev libssl-dev
  libavcodec-dev libavformat-dev libavfilter-dev libswscale-dev libavutil-dev ffmpeg
  libgtest-dev libgmock-dev python3-pytest
  b3sum bsdiff zstd liblzf1
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
)
# A single-node Ceph RADOS Gateway for the S3 remote tests (scripts/s3-server.sh).
if [ "${LOM_WITH_S3:-0}" = "1" ]; then
  PKGS+=(ceph-mon ceph-osd radosgw ceph-common uuid-runtime iproute2 curl)
fi
if [ "${LOM_WITH_KRITA:-0}" = "1" ]; then
  # Krita runs Python plugins (the Versions docker) only with PyQt5 and sip,
  # which the krita package merely recommends.
  PKGS+=(krita xvfb xauth imagemagick python3-pyqt5 python3-sip)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
