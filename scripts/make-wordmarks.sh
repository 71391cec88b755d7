#!/usr/bin/env bash
# Redraws assets/wordmark_white.png and assets/wordmark_dark.png. Needs the Qt 6 development
# files and the Inter font (scripts/install-deps.sh installs both). The images are committed, so
# a normal build never runs this.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O1 -fPIC "$here/make-wordmarks/make_wordmarks.cpp" -o "$work/make_wordmarks" \
  $(pkg-config --cflags --libs Qt6Gui)
QT_QPA_PLATFORM=offscreen "$work/make_wordmarks" "$root/assets"
echo "wrote $root/assets/wordmark_white.png and $root/assets/wordmark_dark.png"
