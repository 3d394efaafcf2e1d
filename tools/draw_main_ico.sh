#!/usr/bin/env bash
# Draws service/main.ico, the tray icon: a blue card with a gold contact chip and two text lines,
# at 16, 24, 32 and 48 pixels. Needs ImageMagick. Usage: tools/draw_main_ico.sh [output]
set -euo pipefail
out="${1:-$(dirname "$0")/../service/main.ico}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert -size 256x256 xc:none \
  -fill '#1d5fa8' -stroke '#0d3b70' -strokewidth 8 -draw 'roundrectangle 12,44 244,212 28,28' \
  -stroke none -fill '#2f7fd3' -draw 'roundrectangle 20,52 236,96 20,20' \
  -fill '#e8b530' -stroke '#8a6510' -strokewidth 5 -draw 'roundrectangle 36,112 104,176 10,10' \
  -stroke '#8a6510' -strokewidth 4 -draw 'line 36,144 104,144' -draw 'line 70,112 70,176' \
  -stroke none -fill '#ffffff' -draw 'roundrectangle 124,120 224,136 8,8' \
  -draw 'roundrectangle 124,152 196,168 8,8' \
  "$tmp/card.png"
for s in 16 24 32 48; do
  convert "$tmp/card.png" -filter Lanczos -resize ${s}x${s} "$tmp/card_$s.png"
done
convert "$tmp"/card_16.png "$tmp"/card_24.png "$tmp"/card_32.png "$tmp"/card_48.png "$out"
