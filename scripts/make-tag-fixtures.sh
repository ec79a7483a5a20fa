#!/bin/sh
# Regenerates the tag fixtures under tests/fixtures/tags/ and the tag fuzz
# seeds under fuzz/corpus/tags/. Needs lame and GStreamer (tools,
# plugins-base, -good, -ugly); the tests themselves need neither.
#
#   plain.mp3          0.29 s of an 8 kHz mono sine, MP3 from lame, no tags
#   cover.png          4x4 test picture from GStreamer's pngenc
#   lame_v2.mp3        lame --add-id3v2: ID3v2.3 in UTF-16 with a cover picture,
#                      ReplayGain as TXXX frames, and an ID3v1 tag at the end
#   lame_latin1.mp3    lame --id3v2-only --id3v2-latin1: ISO-8859-1 text frames
#   lame_v1.mp3        lame --id3v1-only
#   gst_id3v2.mp3      GStreamer id3v2mux: ID3v2.4 in UTF-8 (ReplayGain as RVA2)
#   gst_apev2_end.mp3  the APEv2 tag GStreamer's apev2mux writes, moved behind
#                      the audio where APE readers look for it
#   lame_genres.txt    lame --genre-list, an independent copy of the genre table
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/tests/fixtures/tags
seeds=$root/fuzz/corpus/tags
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out" "$seeds"

gst() { gst-launch-1.0 -q "$@"; }
mp3() { lame --quiet -m m -b 8 "$@"; }

gst audiotestsrc wave=sine freq=440 num-buffers=4 samplesperbuffer=576 \
    ! audio/x-raw,rate=8000,channels=1,format=S16LE ! wavenc ! filesink location="$tmp/src.wav"
gst videotestsrc num-buffers=1 ! video/x-raw,width=4,height=4 ! pngenc \
    ! filesink location="$out/cover.png"

mp3 "$tmp/src.wav" "$out/plain.mp3"
mp3 --add-id3v2 --tt "Lame Title" --ta "Lame Artist" --tl "Lame Album" --ty 2019 \
    --tn 3/12 --tg Rock --tc "lame comment" --ti "$out/cover.png" \
    --tv "TXXX=REPLAYGAIN_TRACK_GAIN=-6.50 dB" --tv "TXXX=REPLAYGAIN_TRACK_PEAK=0.950000" \
    "$tmp/src.wav" "$out/lame_v2.mp3"
mp3 --id3v2-only --id3v2-latin1 --tt "Café" --ta "Ünïcode Artist" \
    "$tmp/src.wav" "$out/lame_latin1.mp3"
mp3 --id3v1-only --tt "V1 Title" --ta "V1 Artist" --tl "V1 Album" --ty 1999 \
    --tc "v1 comment" --tn 7 --tg 17 "$tmp/src.wav" "$out/lame_v1.mp3"

tags='tags="title=\"Gst Title\",artist=\"Gst Artist\",album=\"Tag Album\",genre=Rock,track-number=(uint)3,track-count=(uint)12,replaygain-track-gain=-6.5,replaygain-track-peak=0.95,replaygain-album-gain=-7.25,replaygain-album-peak=0.99"'
gst filesrc location="$out/plain.mp3" ! taginject "$tags" ! id3v2mux \
    ! filesink location="$out/gst_id3v2.mp3"
gst filesrc location="$out/plain.mp3" ! taginject "$tags" ! apev2mux \
    ! filesink location="$tmp/ape_first.mp3"
python3 - "$tmp/ape_first.mp3" "$out/plain.mp3" "$out/gst_apev2_end.mp3" <<'EOF'
import struct, sys
data = open(sys.argv[1], 'rb').read()
# Header (32 bytes) + fields + footer; the header's size counts fields + footer.
assert data[:8] == b'APETAGEX'
size = struct.unpack('<I', data[12:16])[0]
tag = data[:32 + size]
open(sys.argv[3], 'wb').write(open(sys.argv[2], 'rb').read() + tag)
EOF

lame --genre-list > "$out/lame_genres.txt" 2>&1

# Seeds: the fixtures, and a few damaged tags the readers must survive. The
# fuzz target reads its first byte as options (bit 0: seekable input, bit 1:
# genpts, bit 2: discard corrupt packets).
rm -f "$seeds"/*
for f in lame_v2 lame_latin1 lame_v1 gst_id3v2 gst_apev2_end; do
    { printf '\001'; cat "$out/$f.mp3"; } > "$seeds/$f"
done
{ printf '\000'; cat "$out/lame_v2.mp3"; } > "$seeds/lame_v2_pipe"
{ printf '\003'; cat "$out/gst_id3v2.mp3"; } > "$seeds/gst_id3v2_genpts"
python3 - "$seeds" <<'EOF'
import struct, sys, zlib
seeds = sys.argv[1]

def syncsafe(n):
    return bytes([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f])

def frame4(fid, body, flags=0, size=None):
    n = len(body) if size is None else size
    return fid + syncsafe(n) + struct.pack('>H', flags) + body

def tag(version, frames, flags=0, size=None):
    body = b''.join(frames)
    return b'ID3' + bytes([version, 0, flags]) + syncsafe(len(body) if size is None else size) + body

def write(name, data, options=b'\x01'):
    open(seeds + '/' + name, 'wb').write(options + data)

chap = (b'ch0\0' + struct.pack('>IIII', 0, 1000, 0xffffffff, 0xffffffff)
        + frame4(b'TIT2', b'\x03Intro'))
write('chapters', tag(4, [frame4(b'CHAP', chap), frame4(b'PRIV', b'a\0\x01A')]))
write('truncated', tag(4, [frame4(b'TIT2', b'\x03Title')], size=4096)[:40])
write('overrun', tag(3, [frame4(b'TIT2', b'\x03Ti', size=200)]))
write('bad_bom', tag(3, [frame4(b'TIT2', b'\x01\x12\x34A\0')]))
write('broken_pair', tag(3, [frame4(b'TIT2', b'\x01\xff\xfeA\0\x00\xd8B\0')]))
write('huge_frame', tag(4, [frame4(b'TIT2', b'\x03x', size=0x0fffffff)], size=0x0fffffff))
comp = zlib.compress(b'\x03Compressed title')
write('compressed', tag(4, [frame4(b'TIT2', struct.pack('>I', 0x7fffffff) + comp, flags=0x0009)]))
write('unsync', tag(3, [frame4(b'TIT2', b'\x00\xff\x00\xe9')], flags=0x80))
write('ape_bad_key', b'\0' * 64 + b'APETAGEX' + struct.pack('<IIII', 2000, 48, 1, 0) + b'\0' * 8)
write('huge_frame_pipe', tag(4, [frame4(b'TIT2', b'\x03x', size=0x0fffffff)], size=0x0fffffff), b'\x00')
# A session for the demuxer inside the fuzz target: score, streams, packets.
session = bytes([90, 2, 0x81, 0, 100, 0x44, 0, 8])
for i in range(6):
    session += bytes([i % 3]) + struct.pack('>qq', i * 4 * 10, i * 4 * 10) + bytes([0x11, 0, 8]) + bytes(8)
write('session', tag(3, [frame4(b'TIT2', b'\x00Session')]) + session)
EOF
echo "fixtures written to $out, seeds to $seeds"
