#!/usr/bin/env bash
# Draws kv_tray's tool-bar, menu and status-bar images into resources/images/
# with ImageMagick. Every icon is drawn on a 64 x 64 grid and reduced to
# 16 x 16 by averaging, in the colours of favicon.png and settings.png: grey
# for plain commands, blue for the program's own things, green, red and amber
# for yes, no and warnings. Run it from anywhere; it overwrites the files it
# makes and leaves the others alone.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/resources/images"

GREY='#555555'
BLUE='#2f6fb3'
RED='#c0392b'
GREEN='#2e8b57'
AMBER='#d08a16'
BROWN='#a0652a'

save() { convert "$@" -strip -define png:exclude-chunks=date,time "PNG32:$out/$name.png"; }
# icon NAME DRAW-OPTIONS...: one 16 x 16 icon.
# Lines end and join round.
icon() {
    name=$1
    shift
    local args=()
    while (($#)); do
        if [[ $1 == -draw ]]; then
            args+=(-draw "stroke-linecap round stroke-linejoin round $2")
            shift 2
        else
            args+=("$1")
            shift
        fi
    done
    save -size 64x64 xc:none "${args[@]}" -filter Box -resize 16x16
}
# Outline and fill helpers for the draw options.
line() { echo -fill none -stroke "$1" -strokewidth "$2"; }
solid() { echo -stroke none -fill "$1"; }

# Two arrows chasing each other round a circle; one arrow round it.
arrows="path 'M 13,29 A 19,19 0 0 1 42,16' path 'M 51,35 A 19,19 0 0 1 23,48'"
heads="polygon 52,22 44,5 34,23 polygon 12,42 20,59 30,41"
icon sync $(line $BLUE 7) -draw "$arrows" $(solid $BLUE) -draw "$heads"
icon noSync $(line $GREY 7) -draw "$arrows" $(solid $GREY) -draw "$heads" $(line $RED 8) -draw "line 10,54 54,10"
icon refresh $(line $BLUE 8) -draw "path 'M 49,38 A 18,18 0 1 1 41,16'" $(solid $BLUE) -draw "polygon 52,23 44,5 33,24"

# Tree branches: a box with a plus or a minus.
box="roundrectangle 8,8 56,56 6,6"
icon expandall $(line $GREY 5) -draw "$box" $(line $GREY 7) -draw "line 20,32 44,32" -draw "line 32,20 32,44"
icon collapseall $(line $GREY 5) -draw "$box" $(line $GREY 7) -draw "line 20,32 44,32"

icon mark $(line $GREEN 10) -draw "polyline 10,34 25,49 54,16"
icon delete $(line $RED 10) -draw "line 14,14 50,50" -draw "line 50,14 14,50"
icon select $(line $GREY 5) -draw "stroke-dasharray 8 6 rectangle 8,8 56,56" \
    $(solid $BLUE) -draw "rectangle 20,20 44,44"
icon broom $(line $BROWN 8) -draw "line 50,6 30,34" $(solid $AMBER) \
    -draw "polygon 22,30 38,42 30,60 6,46" $(line '#9a6410' 3) -draw "line 16,44 10,52" -draw "line 23,48 19,57"

# Messages: an envelope, with a blue mark when something is new.
envelope="rectangle 6,16 58,50"
flap="polyline 6,16 32,36 58,16"
icon new_messages $(solid white) -draw "$envelope" $(line $GREY 4) -draw "$envelope" -draw "$flap" \
    $(solid $BLUE) -stroke white -strokewidth 3 -draw "circle 50,16 50,4"
icon old_messages $(solid white) -draw "$envelope" $(line $GREY 4) -draw "$envelope" -draw "$flap"

icon inet $(line $BLUE 5) -draw "circle 32,32 32,6" -draw "ellipse 32,32 11,26 0,360" \
    -draw "line 6,32 58,32" -draw "line 11,18 53,18" -draw "line 11,46 53,46"
icon download $(line $GREY 6) -draw "polyline 8,42 8,56 56,56 56,42" $(line $BLUE 8) -draw "line 32,6 32,36" \
    $(solid $BLUE) -draw "polygon 18,30 46,30 32,46"
icon icon_new $(line $GREY 7) -draw "circle 26,26 26,8" $(line $GREY 10) -draw "line 39,39 56,56"

# The link filter: a funnel, with a plus to add it or a minus to remove it.
funnel="polygon 4,8 46,8 30,28 30,50 20,56 20,28"
icon filter_plus $(solid $GREY) -draw "$funnel" $(line $GREEN 7) -draw "line 40,48 60,48" -draw "line 50,38 50,58"
icon filter_minus $(solid $GREY) -draw "$funnel" $(line $RED 7) -draw "line 40,48 60,48"

icon about $(solid $BLUE) -draw "circle 32,32 32,4" $(solid white) -draw "circle 32,18 32,13" \
    -draw "roundrectangle 27,27 37,51 3,3"

# Padlocks: closed for a site or page that is not scanned, open otherwise.
body="roundrectangle 12,28 52,58 5,5"
icon lock $(line $GREY 6) -draw "path 'M 20,30 L 20,20 A 12,12 0 0 1 44,20 L 44,30'" $(solid $AMBER) -draw "$body" \
    $(solid white) -draw "circle 32,42 32,38"
icon unlock $(line $GREY 6) -draw "path 'M 20,30 L 20,14 A 12,12 0 0 1 44,14 L 44,18'" \
    $(solid $GREEN) -draw "roundrectangle 12,30 52,60 5,5" $(solid white) -draw "circle 32,44 32,40"

icon property $(solid white) -draw "rectangle 12,6 52,58" $(line $GREY 4) -draw "rectangle 12,6 52,58" \
    $(line $GREY 5) -draw "line 20,20 44,20" -draw "line 20,32 44,32" -draw "line 20,44 36,44"
icon book $(solid $BLUE) -draw "roundrectangle 10,6 54,58 4,4" $(solid white) -draw "rectangle 44,10 50,54" \
    $(line white 4) -draw "line 20,20 36,20" -draw "line 20,28 36,28"
icon alarm $(line $GREY 6) -draw "line 16,50 10,58" -draw "line 48,50 54,58" $(solid $AMBER) \
    -draw "circle 12,12 12,2" -draw "circle 52,12 52,2" $(solid white) -draw "circle 32,34 32,10" \
    $(line $GREY 5) -draw "circle 32,34 32,10" $(line $GREY 5) -draw "polyline 32,20 32,34 42,40"
icon markup $(line $GREY 4) -draw "stroke-dasharray 6 5 rectangle 4,4 44,44" \
    $(solid $AMBER) -draw "polygon 26,50 50,26 60,36 36,60" $(solid $GREY) -draw "polygon 26,50 36,60 22,62"

# People: one, or two for a change of user.
icon user $(solid $BLUE) -draw "circle 32,18 32,5" -draw "path 'M 8,60 A 24,22 0 0 1 56,60 Z'"
icon changeUser $(solid $GREY) -draw "circle 22,18 22,7" -draw "path 'M 2,58 A 20,20 0 0 1 42,58 Z'" \
    $(solid $BLUE) -stroke white -strokewidth 3 -draw "circle 44,26 44,14" -draw "path 'M 22,62 A 22,21 0 0 1 66,62 Z'"

icon pause $(solid $GREY) -draw "roundrectangle 14,10 26,54 3,3" -draw "roundrectangle 38,10 50,54 3,3"
icon start $(solid $GREEN) -draw "polygon 16,8 56,32 16,56"

# Cookies of a page: set, or not set.
cookie="circle 32,32 32,6"
crumbs="circle 22,24 22,19 circle 40,20 40,16 circle 38,40 38,35 circle 22,42 22,38"
icon cookies $(solid $AMBER) -draw "$cookie" $(solid $BROWN) -draw "$crumbs"
icon nocookies $(solid '#c9c0b3') -draw "$cookie" $(solid '#8d8d8d') -draw "$crumbs" \
    $(line $RED 8) -draw "line 10,54 54,10"

# Shortest and longest scan period: an arrow to a bar.
icon min $(line $GREY 6) -draw "line 10,54 54,54" $(line $BLUE 7) -draw "line 32,6 32,34" \
    $(solid $BLUE) -draw "polygon 16,28 48,28 32,46"
icon max $(line $GREY 6) -draw "line 10,10 54,10" $(line $BLUE 7) -draw "line 32,30 32,58" \
    $(solid $BLUE) -draw "polygon 16,36 48,36 32,18"

# The dictionary of interests: a wordform up or down, blocked, added, unblocked.
icon arrowup $(line $BLUE 8) -draw "line 32,56 32,24" $(solid $BLUE) -draw "polygon 12,32 52,32 32,6"
icon arrowdown $(line $BLUE 8) -draw "line 32,8 32,40" $(solid $BLUE) -draw "polygon 12,32 52,32 32,58"
icon block $(line $RED 7) -draw "circle 32,32 32,7" -draw "line 15,49 49,15"
icon plus $(line $GREEN 10) -draw "line 32,10 32,54" -draw "line 10,32 54,32"
icon restore $(line $GREEN 8) -draw "path 'M 49,38 A 18,18 0 1 1 41,16'" $(solid $GREEN) -draw "polygon 52,23 44,5 33,24" \
    -flop

# The error sign of the message dialog, 32 x 32.
name=error save -size 128x128 xc:none $(solid $RED) -draw "circle 64,64 64,6" $(solid white) \
    -draw "roundrectangle 56,26 72,80 6,6" -draw "circle 64,98 64,89" -filter Box -resize 32x32

# Backgrounds: the message dialog's, like the busy dialog's, and the tray
# balloon's, dark for its white message and blue title.
name=messagebg save -size 350x180 xc:none -fill 'rgba(255,255,255,0.82)' -draw "roundrectangle 0,0 349,179 12,12"
name=popup save -size 225x120 gradient:'#2a3f5a'-'#141f2d' -fill none -stroke '#4c87d3' -strokewidth 2 \
    -draw "roundrectangle 1,1 223,108 11,6"
