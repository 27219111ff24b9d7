#!/usr/bin/env bash
# make_seeds.sh: writes the seed corpora under fuzz/corpus/<target>/.
#
# Each seed is a small, meaningful input in the target's own format (see the
# head of each fuzz_*.cpp): a valid handshake, a recording list of two rows
# of 47 fields, the URLs of the backend URL table, a stream read with seeks.
# The files are committed; run this again only to change them. It never
# touches anything outside fuzz/corpus.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/corpus"
rm -rf "$out"
mkdir -p "$out"/{fuzz_reply_reader,fuzz_tokens,fuzz_url,fuzz_open,fuzz_read,fuzz_live}

# A frame: the length digits first, spaces up to 8 bytes, then the payload.
frame() { printf '%-8d%s' "${#1}" "$1"; }
# n fields "<prefix><i>" joined by the separator.
fields() {
    local n=$1 prefix=$2 s="" i
    for ((i = 0; i < n; i++)); do s+="[]:[]$prefix$i"; done
    printf '%s' "${s:5}"
}
# A recording row of n fields whose path name (field 8) is the given URL
# and whose backend host name (field 16) is the third argument (default
# none: the backend that lists it holds it).
row() {
    local n=$1 url=$2 host=${3:-} i f s=""
    for ((i = 0; i < n; i++)); do
        case $i in
        0) f="Title" ;; 1) f="Subtitle" ;; 2) f="A description" ;; 3) f="News" ;;
        4) f="1001" ;; 7) f="BBC" ;; 8) f="$url" ;; 9) f="0" ;; 10) f="5500000" ;;
        11) f="1767268800" ;; 12) f="1767272400" ;; 16) f="$host" ;;
        26) f="1767268800" ;; 27) f="1767272400" ;;
        *) f="f$i" ;;
        esac
        s+="[]:[]$f"
    done
    printf '%s' "${s:5}"
}
# A recording row of a later layout: n fields, then the indexes of the
# channel id, path name, size (one field), show start, recording start and
# backend host name, the URL and the host name (default none).
rowv() {
    local n=$1 chan=$2 path=$3 size=$4 start=$5 recstart=$6 hosti=$7 url=$8 host=${9:-} i f s=""
    for ((i = 0; i < n; i++)); do
        case $i in
        0) f="Title" ;; 1) f="Subtitle" ;; 2) f="A description" ;;
        "$chan") f="1001" ;; "$path") f="$url" ;; "$size") f="5500000" ;;
        "$start" | "$recstart") f="1767268800" ;; "$hosti") f="$host" ;;
        *) f="f$i" ;;
        esac
        s+="[]:[]$f"
    done
    printf '%s' "${s:5}"
}
here_url=myth://127.0.0.1:6543/1001_20260101120000.mpg
list63="1[]:[]$(rowv 41 4 8 9 10 23 13 "$here_url")"
list72="1[]:[]$(rowv 44 6 10 11 12 25 15 "$here_url")"
list91="1[]:[]$(rowv 52 8 12 13 14 27 17 "$here_url")"
# The recording held by another backend than the one that lists it.
list91_slave="1[]:[]$(rowv 52 8 12 13 14 27 17 myth://slave-one/1001_20260101120000.mpg slave-one)"
list1x28_own="1[]:[]$(row 28 myth://master-box:6543/1001_20260101120000.mpg master-box)"
# Path names of several backends, and some that name no file.
list91_hosts="6[]:[]$(rowv 52 8 12 13 14 27 17 myth://master-box/a.mpg master-box)[]:[]$(
    rowv 52 8 12 13 14 27 17 myth://slave-one:6550/b.mpg slave-one)[]:[]$(
    rowv 52 8 12 13 14 27 17 myth://slave-two/c.mpg slave-two)[]:[]$(
    rowv 52 8 12 13 14 27 17 /var/lib/mythtv/d.ts slave-one)[]:[]$(
    rowv 52 8 12 13 14 27 17 'file not found' slave-one)[]:[]$(
    rowv 52 8 12 13 14 27 17 myth://slave-one/ slave-one)"
list2x47="2[]:[]$(row 47 myth://127.0.0.1:6543/other.mpg)[]:[]$(row 47 myth://127.0.0.1:6543/1001_20260101120000.mpg)"
list1x28="1[]:[]$(row 28 myth://127.0.0.1:6543/1001_20260101120000.mpg)"

# ---- reply reader: byte 0 = number of chunk sizes, the sizes, the stream ----
d="$out/fuzz_reply_reader"
{ printf '\x00'; frame "ACCEPT[]:[]56"; frame "OK"; } >"$d/accept_ok"
{ printf '\x03\x00\x03\x06'; frame "ACCEPT[]:[]56"; frame "OK"; } >"$d/accept_short_reads"
{ printf '\x01\x10'; frame "$list2x47"; } >"$d/list_2x47"
{ printf '\x00'; printf '      13ACCEPT[]:[]56'; } >"$d/right_aligned"
{ printf '\x00'; frame "OK"; printf -- '-5      hello'; } >"$d/negative_length"
{ printf '\x00'; printf '20      short'; } >"$d/cut_payload"
{ printf '\x00'; printf '99999999abc'; } >"$d/huge_announced"
{ printf '\x00'; frame "[]:[]:[]"; frame "a[]:[][]:[]b"; frame "a[]:[";  } >"$d/separators"
{ printf '\x00'; frame ""; frame "OK"; printf '5       a\x00b\x00c'; } >"$d/empty_and_zero_bytes"
{ printf '\x00'; printf '12'; } >"$d/cut_length"

# ---- tokens: flags (bit 0: mark), 8 order seed bytes, the payload ----
d="$out/fuzz_tokens"
{ printf '\x01\x01\x02\x03\x04\x05\x06\x07\x08'; printf '%s' "$list2x47"; } >"$d/list_2x47"
{ printf '\x01\x11\x22\x33\x44\x55\x66\x77\x88'; printf '%s' "$list1x28"; } >"$d/list_1x28"
{ printf '\x01\x01\x00\x00\x00\x00\x00\x00\x00'; printf '3[]:[]%s' "$(fields 10 c)"; } >"$d/remainder"
{ printf '\x01\x09\x00\x00\x00\x00\x00\x00\x00'; printf -- '-2[]:[]a[]:[]b'; } >"$d/negative_rows"
{ printf '\x01\x07\x00\x00\x00\x00\x00\x00\x00'; printf 'a[]:[][]:[]b[]:[]'; } >"$d/empty_tokens"
{ printf '\x00\x05\x00\x00\x00\x00\x00\x00\x00'; printf '2\x00]:[]x\x00\x00\x00y\x00'; } >"$d/raw_zero_bytes"
{ printf '\x01\x03\x00\x00\x00\x00\x00\x00\x00'; printf '99999999999[]:[]a'; } >"$d/huge_rows"

# ---- url: option character, flags (bits 0-1: fail the Nth allocation), text ----
d="$out/fuzz_url"
i=0
for u in host/file.mpg host:6544/file.mpg myth://host/ //host/file.mpg host host//file.mpg \
    '[::1]:6544/file.mpg' '[::1]/file.mpg' host/dir:/file.mpg host:0/file.mpg \
    host:70000/file.mpg /file.mpg :6544/file.mpg myth:/host/file.mpg \
    'myth://us%3Aer:pa:ss@host:6544/a@b' '[::1/file' '///' 'a b:/host/x' \
    'myth://127.0.0.1:6543/1001_20260101120000.mpg'; do
    printf '\x00\x00%s' "$u" >"$d/url_$i"
    i=$((i + 1))
done
printf '?\x00%s' 'myth://host:1/path?opt=1' >"$d/option_char"
printf '\x00\x01%s' 'myth://host:6544/file.mpg' >"$d/no_memory_1"
printf '\x00\x02%s' 'myth://host:6544/file.mpg' >"$d/no_memory_2"

# ---- open: records (see fuzz_support.h) answering the open in order ----
# The open asks first for the file's one record (QUERY_RECORDING BASENAME);
# ERROR sends it on to the recording list, which the seeds answer.
d="$out/fuzz_open"
ok_data='OK[]:[]7[]:[]0[]:[]5500000'
breaks='2[]:[]4[]:[]0[]:[]100[]:[]5[]:[]0[]:[]200'
printf '%s\n' 'ACCEPT[]:[]56' OK FERROR "$list1x28" "$breaks" '1[]:[]300000' '1[]:[]600000' \
    'ACCEPT[]:[]56' "$ok_data" >"$d/open_with_cuts"
printf '%s\n' 'ACCEPT[]:[]56' OK FERROR "$list2x47" 0 'ACCEPT[]:[]56' "$ok_data" >"$d/open_2x47"
# Flags 18 (a cut list and a bookmark): the cut list, its placeholder and
# the bookmark are asked for and placed through the seek table too.
list2x47_marked=$(printf '%s' "$list2x47" | sed 's/\[\]:\[\]f29\[\]:\[\]/[]:[]18[]:[]/g')
printf '%s\n' 'ACCEPT[]:[]56' OK FERROR "$list2x47_marked" "$breaks" '1[]:[]300000' '1[]:[]600000' \
    '3[]:[]-2[]:[]0[]:[]0[]:[]1[]:[]0[]:[]300[]:[]0[]:[]0[]:[]400' '1[]:[]350000' '1[]:[]420000' \
    '0[]:[]250' '1[]:[]320000' 'ACCEPT[]:[]56' "$ok_data" >"$d/open_with_markup"
printf '%s\n' 'FREJECT[]:[]63' 'ACCEPT[]:[]63' OK FERROR 0 'ACCEPT[]:[]63' "$ok_data" >"$d/version_retry"
printf '%s\n' 'FREJECT[]:[]40' >"$d/version_too_old"
printf '%s\n' 'ACCEPT[]:[]56' OK C >"$d/close_at_list"
printf '%s\n' 'ACCEPT[]:[]56' OK S >"$d/silent_at_list"
printf '%s\n' 'ACCEPT[]:[]56' OK 'R-5      xyz' 'ACCEPT[]:[]56' "$ok_data" >"$d/negative_length"
printf '%s\n' 'ACCEPT[]:[]56' OK FERROR "$list1x28" '1[]:[]4' S >"$d/break_without_mark"
printf '%s\n' '#a9' 'ACCEPT[]:[]56' OK FERROR "$list1x28" "$breaks" '1[]:[]300000' '1[]:[]600000' \
    'ACCEPT[]:[]56' "$ok_data" >"$d/no_memory"
printf '%s\n' '#n4' 'ACCEPT[]:[]56' OK FERROR "$list1x28" 0 'ACCEPT[]:[]56' "$ok_data" >"$d/network_fault"
printf '%s\n' 'ACCEPT[]:[]56' OK FERROR "$list1x28" "$breaks" '1[]:[]300000' '1[]:[]600000' \
    'ACCEPT[]:[]56' 'OK[]:[]123456789012[]:[]-1[]:[]-1' >"$d/odd_transfer_reply"
# Later versions: the offer carries the token, the row and the breaks
# follow the version's layout, the transfer announcement carries its words
# from 60 and its reply one size field from 66; after UNKNOWN_COMMAND to the
# seek-table query no second query is sent.
printf '%s\n' 'FREJECT[]:[]63' 'ACCEPT[]:[]63' OK FERROR "$list63" "$breaks" '1[]:[]300000' \
    '1[]:[]600000' 'ACCEPT[]:[]63' "$ok_data" >"$d/open_63"
printf '%s\n' 'ACCEPT[]:[]72' OK FERROR "$list72" '2[]:[]4[]:[]100[]:[]5[]:[]200' UNKNOWN_COMMAND \
    'ACCEPT[]:[]72' 'OK[]:[]7[]:[]5500000' >"$d/open_72_no_seek_table"
printf '%s\n' 'FREJECT[]:[]91' 'ACCEPT[]:[]91' OK FERROR "$list91" '2[]:[]4[]:[]100[]:[]5[]:[]200' \
    '1[]:[]300000' '1[]:[]600000' 'ACCEPT[]:[]91' 'OK[]:[]7[]:[]5500000' >"$d/open_91"
printf '%s\n' 'FREJECT[]:[]91' 'ACCEPT[]:[]91' OK FERROR 0 'ACCEPT[]:[]91' 'OK[]:[]a7[]:[]5500000' \
    >"$d/open_91_odd_transfer_id"
# A recording another backend holds: the master says its own name, then
# where the holder is (an address the targets never let a connect reach,
# so the open ends there), or nothing that places it (the open goes on at
# the master).
printf '%s\n' 'FREJECT[]:[]91' 'ACCEPT[]:[]91' OK FERROR "$list91_slave" master-box 127.0.0.1 6550 \
    >"$d/open_91_on_a_slave"
printf '%s\n' 'FREJECT[]:[]91' 'ACCEPT[]:[]91' OK FERROR "$list91_slave" master-box -1 slave-one.lan \
    '::' '2[]:[]4[]:[]100[]:[]5[]:[]200' '1[]:[]300000' '1[]:[]600000' 'ACCEPT[]:[]91' \
    'OK[]:[]7[]:[]5500000' >"$d/open_91_holder_unknown"
printf '%s\n' 'ACCEPT[]:[]56' OK FERROR "$list1x28_own" master-box "$breaks" '1[]:[]300000' \
    '1[]:[]600000' 'ACCEPT[]:[]56' "$ok_data" >"$d/open_56_own_host"
# The record answers the lookup: "OK" and the row in the layout of 91.
printf '%s\n' 'FREJECT[]:[]91' 'ACCEPT[]:[]91' OK "OK[]:[]${list91#1[]:[]}" \
    '2[]:[]4[]:[]100[]:[]5[]:[]200' '1[]:[]300000' '1[]:[]600000' 'ACCEPT[]:[]91' \
    'OK[]:[]7[]:[]5500000' >"$d/open_91_record"
# A holder whose MythTV name is no DNS name (a label ends with '-') is still
# asked for by that name.
list56_odd_holder="1[]:[]$(row 47 myth://127.0.0.1:6543/1001_20260101120000.mpg box-)"
printf '%s\n' 'ACCEPT[]:[]56' OK FERROR "$list56_odd_holder" master-box -1 -1 -1 "$breaks" \
    '1[]:[]300000' '1[]:[]600000' 'ACCEPT[]:[]56' "$ok_data" >"$d/open_56_holder_word"

# ---- read: plan line, then the replies to reading ----
d="$out/fuzz_read"
size_reply() { printf '0[]:[]%s[]:[]%s[]:[]%s' "$(fields 9 s)" "$1" "$2"; }
block=$(head -c 1000 /dev/zero | tr '\0' 'B')
{
    printf '%s\n' '#r4096r4096'
    printf 'D%s\n' "$block"; printf '%s\n' 1000 "$(size_reply 0 1000000)"
    printf 'D%s\n' "$block"; printf '%s\n' 1000
    printf 'D%s\n' "$block"; printf '%s\n' 1000
    printf '%s\n' 0
} >"$d/three_blocks_then_end"
{
    printf '%s\n' '#r500s0r500'
    printf 'D%s\n' "$block"; printf '%s\n' 1000 "$(size_reply 0 2000000)"
    printf '%s\n' OK
    printf 'D%s\n' "$block"; printf '%s\n' 1000
    printf '%s\n' 0
} >"$d/seek_discards_grant"
{
    printf '%s\n' '#r100t3000r100pk1k2k9r100'
    printf 'D%s\n' "$block"; printf '%s\n' 1000 "$(size_reply 1 -1)"
    printf '%s\n' "$(size_reply 1 -1)" OK 0
} >"$d/refresh_pause_seekpoints"
printf '%s\n' '#r100' -1 "$(size_reply 0 5)" >"$d/negative_grant"
printf '%s\n' '#r65536' 65536 "$(size_reply 0 5)" E >"$d/grant_without_data"
printf '%s\n' '#s-1s4294967296s3000000000r10' OK OK 0 >"$d/seek_halves"
{
    printf '%s\n' '#r10a2'
    printf 'D%s\n' "$block"; printf '%s\n' 1000 "$(size_reply 0 1000000)" 0
} >"$d/no_memory"
# The open refuses a transfer id that is not 1 to 9 decimal digits, so
# none of these replies is ever asked for.
printf '%s\n' '#i123456[]:x r10' 1000 "$(size_reply 0 1000000)" 0 >"$d/odd_transfer_id"
# Later versions (v<N> in the plan): the size reply is "OK" and the record
# in the version's layout, SEEK goes as halves up to 65 and whole from 66,
# and from 80 a grant of 0 on a recording still being written is waited out
# (REQUEST_SIZE: "<size>[]:[]0" while written, "[]:[]1" once finished).
size_rec() { printf 'OK[]:[]%s[]:[]%s' "$(fields "$1" s)" "$2"; }
{
    printf '%s\n' '#v63r4096s3000000000r100'
    printf 'D%s\n' "$block"; printf '%s\n' 1000
    printf '%s\n' OK
    printf 'D%s\n' "$block"; printf '%s\n' 1000 0
} >"$d/v63_seek_halves"
{
    printf '%s\n' '#v72r4096s5000000000r100s10r10'
    printf 'D%s\n' "$block"; printf '%s\n' 1000
    printf '%s\n' 5000000000
    printf 'D%s\n' "$block"; printf '%s\n' 1000
    printf '%s\n' -1 10
} >"$d/v72_seek_whole"
{
    printf '%s\n' '#v88r1000r1000'
    printf 'D%s\n' "$block"; printf '%s\n' 1000
    printf '%s\n' 0 '1500000[]:[]0'
    printf 'D%s\n' "$block"; printf '%s\n' 1000 '1500000[]:[]0'
    printf '%s\n' 0 '1500000[]:[]1'
} >"$d/v88_growing_then_done"
{
    printf '%s\n' '#v91r1000'
    printf 'D%s\n' "$block"; printf '%s\n' 1000
    printf '%s\n' 0 '1000000[]:[]0' 0 '2000000[]:[]0' 0 'FERROR'
    printf 'D%s\n' "$block"; printf '%s\n' 1000 '2000000[]:[]x'
    printf '%s\n' 0 '2000000[]:[]1'
} >"$d/v91_zero_grants_waited"
printf '%s\n' '#v91i r10' 1000 0 >"$d/v91_empty_transfer_id"
# From 57 the first size refresh comes an interval after the open (the
# announcement has just told the size), and while blocks are in flight only
# after the longer one: the clock goes 11 s on first, so it follows the first
# grant, and its reply is taken before the seek.
{
    printf '%s\n' '#v91t11000r4096s3000r100'
    printf 'D%s\n' "$block"; printf '%s\n' 1000 "$(size_rec 13 1000000)" 3000
    printf 'D%s\n' "$block"; printf '%s\n' 1000 0 '1000000[]:[]1'
} >"$d/v91_read_ahead_seek"
{
    printf '%s\n' '#v91r4096'
    printf 'D%s\n' "$block"; printf '%s\n' 500
} >"$d/v91_bytes_beyond_grant"
# Read ahead without REQUEST_SIZE: once the first block's bytes were all in
# with nothing beyond them, the bytes of each next block are read as they
# come, before its grant.
{
    printf '%s\n' '#v70r1000r1000r1000r1000r1000'
    for i in 1 2 3 4; do printf 'D%s\n' "$block"; printf '%s\n' 1000; done
    printf '%s\n' 0
} >"$d/v70_bytes_before_grants"

# ---- discovery: records answering the pass in order ----
d="$out/fuzz_discovery"
mkdir -p "$d"
printf '%s\n' 'ACCEPT[]:[]56' OK "$list2x47" >"$d/two_rows"
printf '%s\n' 'ACCEPT[]:[]56' OK "$list1x28" >"$d/one_row"
printf '%s\n' 'FREJECT[]:[]63' 'ACCEPT[]:[]63' OK "$list1x28" >"$d/version_retry"
printf '%s\n' 'ACCEPT[]:[]56' OK '3[]:[]a[]:[]b' >"$d/more_rows_than_fields"
printf '%s\n' 'ACCEPT[]:[]56' OK S >"$d/silent_list"
printf '%s\n' '#a6' 'ACCEPT[]:[]56' OK "$list2x47" >"$d/no_memory"
printf '%s\n' '#T' 'ACCEPT[]:[]56' OK "$list2x47" >"$d/two_rows_title_folders"
printf '%s\n' '#GL' 'ACCEPT[]:[]56' OK "$list2x47" >"$d/two_rows_hidden_groups_by_group"
printf '%s\n' 'FREJECT[]:[]91' 'ACCEPT[]:[]91' OK "$list91" >"$d/version_91"
printf '%s\n' 'ACCEPT[]:[]72' OK "$list72" >"$d/version_72"
# Path names of several backends: the master says its own name and places
# one slave; the other is placed by nobody; three rows name no file on a
# backend's terms or none at all.
printf '%s\n' 'FREJECT[]:[]91' 'ACCEPT[]:[]91' OK "$list91_hosts" master-box 127.0.0.1 6550 \
    -1 -1 -1 >"$d/version_91_backends"

# ---- live TV: records answering a live open and its reading ----
d="$out/fuzz_live"
# A record of n fields whose path name sits at index p; every other field is
# empty but the title, so it names no backend host to be looked up.
live_rec() {
    local n=$1 p=$2 i f s=""
    for ((i = 0; i < n; i++)); do
        case $i in
        0) f="News at Ten" ;; "$p") f="/var/lib/mythtv/livetv/1005_20261225103730.ts" ;; *) f="" ;;
        esac
        s+="[]:[]$f"
    done
    printf '%s' "${s:5}"
}
chain56='VBACKEND_MESSAGE[]:[]LIVETV_CHAIN UPDATE %CHAIN%[]:[]empty'
{
    printf '%s\n' 'ACCEPT[]:[]56' OK 'ACCEPT[]:[]56' OK 1 1 "$chain56" ok "$(live_rec 47 8)"
    printf '%s\n' 'nohost[]:[]-1' 'ACCEPT[]:[]56' 'OK[]:[]7[]:[]0[]:[]5000' 'ACCEPT[]:[]56' OK
    printf 'D%s\n' "$block"; printf '%s\n' 1000 'BACKEND_MESSAGE' 0 -1
} >"$d/v56_one_file"
{
    printf '%s\n' '#r1000s0pr500'
    printf '%s\n' 'FREJECT[]:[]91' 'ACCEPT[]:[]91' OK 'ACCEPT[]:[]91' OK
    printf '%s\n' "MPEG2TS[]:[]2[]:[]1[]:[]0[]:[]1[]:[]ExtSim[]:[]0[]:[]1[]:[]0[]:[]0" 1
    printf '%s\n' 'VBACKEND_MESSAGE[]:[]LIVETV_CHAIN UPDATE %CHAIN%[]:[]1[]:[]1005[]:[]2026-12-25T10:37:30Z'
    printf '%s\n' OK "$(live_rec 52 12)" 'nohost[]:[]-1' 'ACCEPT[]:[]91' 'OK[]:[]7[]:[]5000'
    printf '%s\n' 'ACCEPT[]:[]91' OK
    printf 'D%s\n' "$block"; printf '%s\n' 1000 'VBACKEND_MESSAGE[]:[]QUIT_LIVETV 1' 0 '1000[]:[]1'
} >"$d/v91_quit"
{
    printf '%s\n' 'ACCEPT[]:[]56' OK 'ACCEPT[]:[]56' OK '1[]:[]2' 0 1
    printf '%s\n' 'VBACKEND_MESSAGE[]:[]DONE_RECORDING 2 12 -1' ok
} >"$d/v56_taken"

# fuzz_timemap: four bytes of flags and knobs, then the head of a recording
# (the test media of the repository: MPEG-2 in transport and program
# streams, H.264 in a transport stream).
d="$out/fuzz_timemap"
mkdir -p "$d"
repo=$(cd "$here/.." && pwd)
seed_media() { { printf "$1"; head -c "$2" "$3"; } >"$d/$4"; }
seed_media '\x00\x09\x00\x00' 61440 "$repo/samples/1001_20261222200000.mpg" head_1001_20261222200000.mpg
seed_media '\x00\x09\x00\x00' 61440 "$repo/tests/data/timemap/ps_mpeg2.mpg" head_ps_mpeg2.mpg
seed_media '\x00\x09\x00\x00' 61440 "$repo/tests/data/timemap/ts_h264.ts" head_ts_h264.ts
seed_media '\x03\x04\xff\x07' 40000 "$repo/tests/data/timemap/ts_h264.ts" short_reads_failing_h264
seed_media '\x05\x02\x00\x00' 50000 "$repo/tests/data/timemap/ps_mpeg2.mpg" scan_span_1_ps
