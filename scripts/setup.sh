#!/usr/bin/env bash
# Installs every system and npm dependency of Merrowvane on Debian 12.
# Safe to run again: apt-get and npm ci are idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  nlohmann-json3-dev libfmt-dev libglib2.0-dev
  libgtest-dev googletest libgmock-dev
  libre2-dev libssl-dev libcurl4-openssl-dev
  zlib1g-dev libdeflate-dev libzstd-dev libbz2-dev liblzma-dev libbrotli-dev
  librsvg2-dev libcairo2-dev libspng-dev libpng-dev libturbojpeg0-dev
  libwebp-dev libtiff-dev libgif-dev libopenexr-dev libstb-dev libqoi-dev
  libsodium-dev uuid-dev libuchardet-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth libarchive-dev
  libimage-exiftool-perl xattr xdg-utils lsb-release dbus-daemon glib-networking
  python3 python3-onnx python3-numpy
  clang libclang-rt-14-dev
  fonts-dejavu-core
  fonts-wqy-microhei
  7zip zstd zip unzip imagemagick webp python3-fonttools libheif-examples
  librsvg2-bin librsvg2-tests libjpeg-turbo-progs netpbm optipng
  strace
)

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${PACKAGES[@]}"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi

# ONNX Runtime for background removal: the shared library of the npm package,
# without running the package's install script.
scripts/install_onnxruntime.sh

if [ -f ui/package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
