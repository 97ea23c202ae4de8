#!/usr/bin/env bash
# Installs the ONNX Runtime shared library that background removal loads.
#
# The library comes from the npm package onnxruntime-node, which ships the
# runtime's prebuilt Linux x86-64 build. Only that one file is taken from the
# package; nothing of the package is installed or run (its own install script
# would try a download that cannot work here).
#
#   scripts/install_onnxruntime.sh            # into third_party/onnxruntime/lib
#   ONNXRUNTIME_LIB_DIR=/opt/x scripts/install_onnxruntime.sh
#
# Safe to run again: a verified copy already in place is kept as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

VERSION="1.19.2"
PACKAGE="onnxruntime-node@${VERSION}"
MEMBER="package/bin/napi-v3/linux/x64/libonnxruntime.so.${VERSION}"
LIB_NAME="libonnxruntime.so.${VERSION}"
LIB_SHA256="b0889fdeb0759987052b28c66c6a0b170426d0d70bfee84daad020f49d594043"
DEST="${ONNXRUNTIME_LIB_DIR:-$PWD/third_party/onnxruntime/lib}"

verified() {
  [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$LIB_SHA256" ]
}

link_names() {
  # The loader asks for the SONAME; a development link serves anything that links.
  ln -sfn "$LIB_NAME" "$DEST/libonnxruntime.so.1"
  ln -sfn "libonnxruntime.so.1" "$DEST/libonnxruntime.so"
}

if verified "$DEST/$LIB_NAME"; then
  link_names
  echo "ONNX Runtime ${VERSION} already installed in $DEST"
  exit 0
fi

case "$(uname -s)-$(uname -m)" in
  Linux-x86_64) ;;
  *) echo "install_onnxruntime.sh: only Linux x86-64 is supported" >&2; exit 1 ;;
esac
command -v npm >/dev/null 2>&1 || { echo "install_onnxruntime.sh: npm is required" >&2; exit 1; }

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# npm checks the tarball against the registry's integrity record.
(cd "$WORK" && npm pack "$PACKAGE" --ignore-scripts --silent >/dev/null)
TARBALL="$(find "$WORK" -maxdepth 1 -name 'onnxruntime-node-*.tgz' -print -quit)"
[ -n "$TARBALL" ] || { echo "install_onnxruntime.sh: npm pack produced no tarball" >&2; exit 1; }

tar -xzf "$TARBALL" -C "$WORK" "$MEMBER"
if ! verified "$WORK/$MEMBER"; then
  echo "install_onnxruntime.sh: checksum mismatch for $LIB_NAME" >&2
  exit 1
fi

mkdir -p "$DEST"
# Copied under a temporary name and renamed, so a running program never sees half a file.
install -m 0644 "$WORK/$MEMBER" "$DEST/.$LIB_NAME.tmp"
mv -f "$DEST/.$LIB_NAME.tmp" "$DEST/$LIB_NAME"
link_names
echo "ONNX Runtime ${VERSION} installed in $DEST"
