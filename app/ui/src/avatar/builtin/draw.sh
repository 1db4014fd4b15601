#!/bin/bash
# Draws the built-in pictures of the AI member: 128 × 128 WebP, each a face of simple shapes on
# a gradient with a little grain. The quality is lowered until a picture is at most 4000 bytes;
# a picture under 2500 bytes gets more grain. Run from anywhere; writes next to this script.
set -euo pipefail
cd "$(dirname "$0")"

# id, two gradient colours, face colour, eye colour, the face's shape
pictures=(
  "m3gan  #7c3aed #c084fc #f5f3ff #312e81 round"
  "aurora #0e7c86 #67e8f9 #ecfeff #134e4a round"
  "basalto #334155 #94a3b8 #f1f5f9 #0f172a square"
  "coral  #c2410c #fdba74 #fff7ed #7c2d12 round"
  "duna   #a16207 #fde68a #fefce8 #713f12 square"
  "eco    #15803d #86efac #f0fdf4 #14532d visor"
  "faro   #1164cc #93c5fd #eff6ff #1e3a8a visor"
  "lima   #4d7c0f #d9f99d #f7fee7 #365314 square"
  "orbita #be185d #f9a8d4 #fdf2f8 #831843 round"
)

draw() {
  local id=$1 c1=$2 c2=$3 face=$4 eye=$5 shape=$6 grain=$7 q=$8
  local body
  case $shape in
    round) body="roundrectangle 30,28 98,100 30,30" ;;
    square) body="roundrectangle 28,30 100,98 12,12" ;;
    visor) body="ellipse 64,64 36,38 0,360" ;;
  esac
  local eyes="circle 50,60 50,68 circle 78,60 78,68"
  [ "$shape" = visor ] && eyes="roundrectangle 40,54 88,68 7,7"
  convert -size 128x128 -define gradient:angle=135 "gradient:$c1-$c2" \
    -attenuate "$grain" +noise Gaussian \
    -fill "$face" -stroke "$eye" -strokewidth 3 -draw "$body" \
    -fill "$eye" -stroke none -draw "$eyes" \
    -fill none -stroke "$eye" -strokewidth 3 -draw "arc 50,72 78,88 20,160" \
    -fill "$c1" -stroke none -draw "circle 64,20 64,26" -draw "line 64,26 64,30" \
    -quality "$q" -define webp:method=6 "$id.webp"
}

for row in "${pictures[@]}"; do
  read -r id c1 c2 face eye shape <<<"$row"
  grain=0.6
  for _ in $(seq 20); do
    q=90
    draw "$id" "$c1" "$c2" "$face" "$eye" "$shape" "$grain" "$q"
    while [ "$(stat -c %s "$id.webp")" -gt 4000 ] && [ "$q" -gt 20 ]; do
      q=$((q - 5))
      draw "$id" "$c1" "$c2" "$face" "$eye" "$shape" "$grain" "$q"
    done
    [ "$(stat -c %s "$id.webp")" -ge 2500 ] && break
    grain=$(echo "$grain + 0.4" | bc)
  done
  echo "$id $(stat -c %s "$id.webp") bytes (quality $q, grain $grain)"
done
