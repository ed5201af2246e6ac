#!/bin/bash
# Makes the sample skin's pictures beside settings.xml in samples/ with ImageMagick. The results are committed, so
# a build never needs ImageMagick; change this script and run it again to change the look.
#   BMP pictures are written as 24-bit files (the skin reads 24, 8 and 4-bit BMP); masks are grey
#   pictures where white is opaque and black transparent.
set -euo pipefail
cd "$(dirname "$0")"

fonts=/usr/share/fonts/truetype/liberation2
sans=$fonts/LiberationSans-Regular.ttf
bold=$fonts/LiberationSans-Bold.ttf

# convert ... OUT.bmp, written as a 24-bit uncompressed BMP.
to_bmp() {
  local out=${*: -1}
  convert "${@:1:$#-1}" -alpha off -type TrueColor -compress None "BMP3:$out"
}

# The main window, 480 x 300: a title tab standing above a body with rounded corners.
main_shape="roundrectangle 0,30 479,299 18,18 roundrectangle 14,0 262,58 14,14"
to_bmp -size 480x300 xc:black -fill white -draw "$main_shape" main-mask.bmp

header="roundrectangle 14,0 262,58 14,14 roundrectangle 0,30 479,72 18,18 rectangle 0,52 479,72"
convert -size 480x300 gradient:'#22324f-#0e1522' \
  \( -size 480x72 gradient:'#3d7cc8-#24508e' -extent 480x300 \) \
  \( -size 480x300 xc:black -fill white -draw "$header" \) -compose over -composite \
  -fill '#5d9be0' -draw "rectangle 0,72 479,72" \
  -fill '#ffffff' -font "$bold" -pointsize 19 -annotate +32+30 'Plaveth Sample' \
  -fill '#dbe8ff' -font "$sans" -pointsize 12 -annotate +28+62 'Fetching your download with BitTorrent' \
  -fill '#0b111c' -stroke '#2a3a55' -draw "roundrectangle 22,88 458,182 10,10" -stroke none \
  -fill '#2a3a55' -draw "rectangle 22,232 458,232" \
  -quality 92 -sampling-factor 1x1 main.jpg

# The progress bar, 412 x 22: an inset track, a teal-to-blue fill, the flow 0 -> 255 from the left.
bar_mask="roundrectangle 0,0 411,21 10,10"
to_bmp -size 412x22 xc:black -fill white -draw "$bar_mask" bar-mask.bmp
to_bmp -size 22x412 gradient:'#1a2538-#223049' -rotate 90 \
  -fill none -stroke '#34465f' -draw "$bar_mask" bar-empty.bmp
to_bmp -size 22x412 gradient:'#2cc6b6-#3b7ee0' -rotate -90 \
  -fill '#ffffff40' -draw "roundrectangle 2,2 409,10 5,5" -fill none -stroke '#8fe8f0' -draw "$bar_mask" bar-full.bmp
to_bmp -size 22x412 gradient:black-white -rotate -90 bar-flow.bmp

# Buttons, 104 x 32: Normal, Hover and Pressed looks with the same rounded mask.
button_mask="roundrectangle 0,0 103,31 9,9"
to_bmp -size 104x32 xc:black -fill white -draw "$button_mask" button-mask.bmp
button() {  # name label top bottom border text dy
  local name=$1 label=$2 top=$3 bottom=$4 border=$5 text=$6 dy=$7
  to_bmp -size 32x104 gradient:"$top-$bottom" -rotate -90 -flop -rotate 180 \
    -fill none -stroke "$border" -strokewidth 1.5 -draw "$button_mask" -stroke none \
    -fill "$text" -font "$bold" -pointsize 14 -gravity center -annotate "+0+$dy" "$label" \
    "$name.bmp"
}
for pair in ok:OK cancel:Cancel about:About; do
  name=${pair%%:*} label=${pair#*:}
  button "$name-normal" "$label" '#3a5680' '#273c5c' '#5a7cae' '#e8f0ff' 0
  button "$name-hover" "$label" '#4a8fd0' '#2f6aa8' '#9cd4ff' '#ffffff' 0
  button "$name-pressed" "$label" '#1e3150' '#2c4670' '#3ec1c9' '#c8e8ff' 1
done

# The activity animation: 8 frames of 36 x 36, a ring of dots with a bright head going round.
to_bmp -size 36x36 xc:black -fill white -draw "circle 18,18 18,1" anim-mask.bmp
for frame in 1 2 3 4 5 6 7 8; do
  draw=""
  for dot in 0 1 2 3 4 5 6 7; do
    age=$(( (frame - 1 - dot + 8) % 8 ))
    level=$(( 255 - age * 28 ))
    x=$(awk "BEGIN{printf \"%d\", 18 + 12*sin($dot*3.14159265/4)}")
    y=$(awk "BEGIN{printf \"%d\", 18 - 12*cos($dot*3.14159265/4)}")
    colour=$(printf '#%02x%02x%02x' $(( 62 * level / 255 )) $(( 193 * level / 255 )) $(( 201 * level / 255 )))
    draw="$draw fill $colour circle $x,$y $((x + 3)),$y"
  done
  to_bmp -size 36x36 xc:'#0e1522' -draw "$draw" "anim$frame.bmp"
done

# The About dialog, 320 x 200, with rounded corners; the logo drawn into its picture.
about_shape="roundrectangle 0,0 319,199 16,16"
to_bmp -size 320x200 xc:black -fill white -draw "$about_shape" about-mask.bmp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
logo() {  # size: a rounded blue square with a teal down arrow, as $work/logoSIZE.png
  local s=$1
  convert -size "${s}x${s}" xc:none -fill '#2f64a8' -draw "roundrectangle 0,0 $((s - 1)),$((s - 1)) $((s / 5)),$((s / 5))" \
    -fill '#3ec1c9' -draw "polygon $((s * 3 / 10)),$((s / 5)) $((s * 7 / 10)),$((s / 5)) $((s * 7 / 10)),$((s / 2)) \
$((s * 17 / 20)),$((s / 2)) $((s / 2)),$((s * 17 / 20)) $((s * 3 / 20)),$((s / 2)) $((s * 3 / 10)),$((s / 2))" \
    "PNG32:$work/logo$s.png"
}
logo 56; logo 48; logo 32; logo 16
convert -size 320x200 gradient:'#263858-#0e1522' \
  "$work/logo56.png" -geometry +24+24 -composite \
  -fill '#ffffff' -font "$bold" -pointsize 20 -annotate +96+50 'Plaveth Sample' \
  -fill '#8aa4c8' -font "$sans" -pointsize 12 -annotate +96+70 'A download client for one torrent' \
  -fill '#3ec1c9' -draw "rectangle 24,96 295,97" \
  -quality 92 -sampling-factor 1x1 about.jpg
for pair in close-normal:'#3a5680':'#273c5c':'#5a7cae':'#e8f0ff':0 close-hover:'#4a8fd0':'#2f6aa8':'#9cd4ff':'#ffffff':0 \
            close-pressed:'#1e3150':'#2c4670':'#3ec1c9':'#c8e8ff':1; do
  IFS=: read -r name top bottom border text dy <<< "$pair"
  button "$name" Close "$top" "$bottom" "$border" "$text" "$dy"
done

# The program's icon: 16, 32 and 48 pixels.
convert "$work/logo48.png" "$work/logo32.png" "$work/logo16.png" logo.ico
