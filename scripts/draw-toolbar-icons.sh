#!/usr/bin/env bash
# Draws the 32 x 32 pictures of the windows' large tool buttons (":<id>32x32.png", see
# MainWindow::createToolButton) into qt/shell/resources with ImageMagick's drawing primitives.
# Run again after changing a picture here; the PNGs are kept in the repository.
set -euo pipefail
out=$(cd "$(dirname "$0")/../qt/shell/resources" && pwd)
convert=/usr/bin/convert  # Debian's ImageMagick
blue='#2b6cb0' grey='#4a5568' light='#e2e8f0' red='#c53030' green='#2f855a'

draw() {  # name, then the drawing arguments
  local name=$1
  shift
  "$convert" -size 32x32 xc:none "$@" -strip "PNG32:$out/${name}32x32.png"
}

# A drive: a rounded box with a light.
drive=(-fill "$light" -stroke "$grey" -strokewidth 2 -draw 'roundrectangle 3,9 28,23 3,3'
       -fill "$green" -stroke none -draw 'circle 23,16 24.5,16')

draw preview -fill white -stroke "$blue" -strokewidth 2 -draw 'ellipse 16,16 13,8 0,360' \
  -fill "$blue" -stroke none -draw 'circle 16,16 16,11' -fill white -draw 'circle 14,14 15,14'
draw search -fill none -stroke "$blue" -strokewidth 3 -draw 'circle 13,13 13,5' \
  -strokewidth 4 -draw 'line 19,19 28,28'
draw clone -fill "$light" -stroke "$grey" -strokewidth 2 -draw 'rectangle 3,3 19,21' \
  -fill white -stroke "$blue" -draw 'rectangle 12,10 28,28'
draw hex -fill "$light" -stroke "$grey" -strokewidth 2 -draw 'rectangle 3,3 28,28' \
  -fill "$blue" -stroke none -draw 'rectangle 7,8 12,11' -draw 'rectangle 14,8 19,11' \
  -draw 'rectangle 21,8 25,11' -draw 'rectangle 7,14 12,17' -draw 'rectangle 14,14 19,17' \
  -draw 'rectangle 7,20 12,23' -draw 'rectangle 14,20 19,23' -draw 'rectangle 21,20 25,23'
draw raid -fill "$light" -stroke "$grey" -strokewidth 2 -draw 'roundrectangle 4,2 27,9 2,2' \
  -draw 'roundrectangle 4,12 27,19 2,2' -draw 'roundrectangle 4,22 27,29 2,2' \
  -fill "$green" -stroke none -draw 'circle 23,5.5 24,5.5' -draw 'circle 23,15.5 24,15.5' \
  -draw 'circle 23,25.5 24,25.5'
draw setdriveparams "${drive[@]}" -stroke "$blue" -strokewidth 2 -draw 'line 7,5 7,27' \
  -draw 'line 14,5 14,27' -fill "$blue" -stroke none -draw 'rectangle 5,12 9,15' -draw 'rectangle 12,18 16,21'
draw scan "${drive[@]}" -fill none -stroke "$blue" -strokewidth 2 -draw 'line 3,16 20,16' \
  -draw 'line 11,5 11,27'
draw delete -fill "$red" -stroke none -draw 'circle 16,16 16,3' -stroke white -strokewidth 4 \
  -draw 'line 10,10 22,22' -draw 'line 22,10 10,22'
draw extensions -fill white -stroke "$grey" -strokewidth 2 -draw 'polygon 6,3 20,3 26,9 26,29 6,29' \
  -fill "$light" -draw 'polygon 20,3 20,9 26,9' -stroke none -fill "$blue" -draw 'rectangle 9,13 23,16' \
  -fill "$green" -draw 'rectangle 9,19 23,22' -fill "$red" -draw 'rectangle 9,25 18,27'
draw recover -fill "$light" -stroke "$grey" -strokewidth 2 -draw 'rectangle 4,18 27,29' \
  -fill "$green" -stroke none -draw 'polygon 16,2 26,12 20,12 20,22 12,22 12,12 6,12'
