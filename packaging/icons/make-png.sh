#!/bin/sh
# Regenerates the PNG icons from the SVG (Debian package librsvg2-bin).
set -e
cd "$(dirname "$0")"
for size in 16 32 48 64 128 256; do
  rsvg-convert -w $size -h $size tavorinex-finder.svg -o tavorinex-finder-$size.png
done
