#!/usr/bin/env bash
# Makes the recordings the time-map tests read. The tests find each file's
# key frames by reading every packet and compare the map's answers with them.
#
# The files are committed, so the tests need no ffmpeg. To make them again on
# Debian:  apt-get install -y ffmpeg && bash tests/data/timemap/make-timemap-data.sh
#
# ps_mpeg2.mpg   8 s MPEG-2 program stream, 25 fps, 12-frame groups, mp2 audio
# ts_h264.ts     8 s H.264 transport stream, 25 fps, 25-frame groups, mp2 audio
# ts_mpeg2_dense.ts  4 s MPEG-2 transport stream at 1 Mbit/s, 25 fps, 12-frame
#                groups, mp2 audio: dense enough that, cut at a key frame, the
#                audio after the cut leaves the demuxer before the last video
#                frame ahead of it (zem play --skip's remux must tell them apart)
# The MPEG-2 transport stream of the tests is samples/1001_20261222200000.mpg.
set -euo pipefail
cd "$(dirname "$0")"
command -v ffmpeg >/dev/null || {
    echo "make-timemap-data.sh: needs ffmpeg (apt-get install -y ffmpeg)" >&2
    exit 1
}
common=(-fflags +bitexact -flags:v +bitexact -flags:a +bitexact -map_metadata -1)
src=(-f lavfi -i "testsrc=size=320x240:rate=25:duration=8"
     -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=8")

ffmpeg -v error -y "${src[@]}" -map 0:v -map 1:a \
    -c:v mpeg2video -b:v 400k -maxrate 400k -bufsize 400k -g 12 -bf 2 \
    -c:a mp2 -b:a 64k -f vob "${common[@]}" ps_mpeg2.mpg

ffmpeg -v error -y "${src[@]}" -map 0:v -map 1:a \
    -c:v libx264 -preset veryfast -b:v 300k -g 25 -keyint_min 25 -sc_threshold 0 -bf 2 \
    -x264-params threads=1 \
    -c:a mp2 -b:a 64k -f mpegts -mpegts_flags +resend_headers "${common[@]}" ts_h264.ts

ffmpeg -v error -y -f lavfi -i "testsrc=size=176x144:rate=25:duration=4" \
    -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=4" -map 0:v -map 1:a \
    -c:v mpeg2video -b:v 1M -g 12 -c:a mp2 -f mpegts "${common[@]}" ts_mpeg2_dense.ts
