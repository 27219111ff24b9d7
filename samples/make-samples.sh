#!/usr/bin/env bash
# Makes the sample recordings in this folder from ffmpeg's built-in test
# patterns: short MPEG-2 transport streams with MythTV-style names, and a
# .meta sidecar for each (see tools/mythsim/README.md for the format).
#
# The samples are committed, so nothing needs ffmpeg to use them. To make
# them again on Debian:  apt-get install -y ffmpeg && bash samples/make-samples.sh
#
# 1001_20261222200000.mpg  10 s: test pattern, a 3 s "commercial" of colour
#                          bars from frame 75 to 150, test pattern again;
#                          its sidecar has the two break marks and a seek
#                          table of the real byte offsets of every GOP start
# 1002_20261222210000.mpg   6 s of colour bars, full metadata, no breaks
# 1003_20261223183000.mpg   4 s of a moving pattern, only a title: the rest
#                          comes from mythsim's defaults
set -euo pipefail
cd "$(dirname "$0")"
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || {
    echo "make-samples.sh: needs ffmpeg and ffprobe (apt-get install -y ffmpeg)" >&2
    exit 1
}

FPS=25
GOP=12
SIZE=320x240
# Same encoder settings everywhere; -bitexact keeps the files stable from run
# to run so they do not churn in the repository.
enc=(-c:v mpeg2video -b:v 600k -maxrate 600k -bufsize 600k -g "$GOP" -bf 2
     -c:a mp2 -b:a 96k -ar 48000 -ac 2 -f mpegts -mpegts_flags +resend_headers
     -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -map_metadata -1)

# "frame:offset" for the first packet of every GOP (the key frames).
seektable() {
    ffprobe -v error -select_streams v:0 -show_entries packet=pos,flags -of csv=p=0 "$1" |
        awk -F, -v gop="$GOP" '
            { if (index($2, "K") > 0) { printf "%s%d:%d", sep, n * gop, $1; sep = ", "; n++ } }
            END { print "" }'
}

out=1001_20261222200000.mpg
ffmpeg -v error -y \
    -f lavfi -i "testsrc=size=$SIZE:rate=$FPS:duration=3" \
    -f lavfi -i "smptebars=size=$SIZE:rate=$FPS:duration=3" \
    -f lavfi -i "testsrc=size=$SIZE:rate=$FPS:duration=4" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=10" \
    -filter_complex "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]" \
    -map "[v]" -map 3:a "${enc[@]}" "$out"
cat > "$out.meta" <<META
# Test pattern with one commercial break (frames 75 to 150 at $FPS fps).
title = Test Pattern
subtitle = The Break
description = Ten seconds of test pattern with a three second break of colour bars.
category = Documentary
chanid = 1001
channum = 1
callsign = TPAT
channame = Test Pattern One
start = 2026-12-22T20:00:00Z
end = 2026-12-22T20:00:10Z
recstart = 2026-12-22T20:00:00Z
recend = 2026-12-22T20:00:10Z
originalairdate = 2026-12-22
year = 2026
commbreaks = 4:75, 5:150
seektable = $(seektable "$out")
META

out=1002_20261222210000.mpg
ffmpeg -v error -y \
    -f lavfi -i "smptebars=size=$SIZE:rate=$FPS:duration=6" \
    -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=6" \
    -map 0:v -map 1:a "${enc[@]}" "$out"
cat > "$out.meta" <<META
title = Colour Bars
subtitle = Line Up
description = Six seconds of colour bars and a 1 kHz tone.
category = News
chanid = 1002
channum = 2
callsign = BARS
channame = Bars Two
start = 2026-12-22T21:00:00Z
end = 2026-12-22T21:00:06Z
recstart = 2026-12-22T21:00:00Z
recend = 2026-12-22T21:00:06Z
seektable = every $GOP frames ~ 24000 bytes
META

out=1003_20261223183000.mpg
ffmpeg -v error -y \
    -f lavfi -i "testsrc2=size=$SIZE:rate=$FPS:duration=4" \
    -f lavfi -i "sine=frequency=660:sample_rate=48000:duration=4" \
    -map 0:v -map 1:a "${enc[@]}" "$out"
cat > "$out.meta" <<META
title = Moving Pattern
META

ls -l ./*.mpg
