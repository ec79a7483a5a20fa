#!/bin/sh
# Regenerates the MPEG-TS fixtures in tests/fixtures/ts/ and the TS fuzz seeds.
#
# Streams come from real encoders (libx264, libvo-aacenc, twolame) and are
# muxed by tstools (esmerge, es2ts); ts2es, tstools' own extractor, gives the
# exact payload of every PID as the oracle, and mediainfo a second opinion.
# Damaged variants are made from the good files by tests/fixtures_src/ts_damage.py.
# Needs: gcc, python3, tstools, libx264-dev, libvo-aacenc-dev, twolame, mediainfo.
#   scripts/make-ts-fixtures.sh [--install]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/tests/fixtures_src
out=$root/tests/fixtures/ts
seeds=$root/fuzz/corpus/mpegts

if [ "${1:-}" = "--install" ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq tstools libx264-dev libvo-aacenc-dev \
    twolame mediainfo python3 gcc >/dev/null
fi
for t in gcc python3 esmerge es2ts ts2es esreport twolame mediainfo; do
  command -v $t >/dev/null || { echo "missing tool: $t (try --install)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

gcc -O2 -Wall -o gen_h264_es "$src/gen_h264_es.c" -lx264
gcc -O2 -Wall -o gen_adts_aac "$src/gen_adts_aac.c" -lvo-aacenc -lm

# Elementary streams: 2 s of 160x96 H.264 Main at 25 fps (2 or 1 B-frames,
# no B-pyramid), ADTS AAC-LC 44.1 kHz stereo, MPEG-1 layer II 44.1 kHz stereo.
frames_b2=$(./gen_h264_es v_b2.h264 50 160 96 2)
frames_b1=$(./gen_h264_es v_b1.h264 50 160 96 1)
aac_frames=$(./gen_adts_aac a.aac 2 44100 2 64000)
python3 -c '
import math, struct, sys
r = 44100
sys.stdout.buffer.write(b"".join(struct.pack("<hh", int(8000 * math.sin(2 * math.pi * 523.25 * i / r)),
                                          int(8000 * math.sin(2 * math.pi * 659.25 * i / r)))
                                 for i in range(2 * r)))' > pcm.raw
twolame --quiet -r -s 44100 -N 2 -b 128 pcm.raw a.mp2

# The number of NAL units (tstools' esreport), which is what es2ts and
# esmerge put into one PES packet each.
nal_units() {
  esreport -h264 "$1" 2>&1 | awk '/^nal_unit_type:/{f=1;next} /^[a-z_]+:/{f=0} f && /of type/{n+=$1} END{print n}'
}
nal_b2=$(nal_units v_b2.h264)
nal_b1=$(nal_units v_b1.h264)

# "Read N video frames" / "Read N audio frames" / "Transferred N ES data units".
count() { sed -n "s/.*$2 \([0-9][0-9]*\) $3.*/\1/p" "$1" | head -n 1; }

esmerge v_b2.h264 a.aac h264_aac.ts > m1.log 2>&1
esmerge -l2 -patpmtfreq 5 v_b1.h264 a.mp2 h264_mp2_patpmt.ts > m2.log 2>&1
es2ts -h264 -pid 0x100 -pmt 0x1000 v_b2.h264 h264_only.ts > m3.log 2>&1

[ "$(count m1.log Read 'video frames')" = "$frames_b2" ]
[ "$(count m1.log Read 'audio frames')" = "$aac_frames" ]
[ "$(count m2.log Read 'video frames')" = "$frames_b1" ]
mp2_frames=$(count m2.log Read 'audio frames')
[ "$(count m3.log Transferred 'ES data units')" = "$nal_b2" ]

# ts2es extracts one PID; it must equal what went into the muxer: audio
# exactly, video without the leading zero of the first 4-byte start code.
extract() {  # file pid
  ts2es -quiet -pid "$2" "$1" "${1%.ts}.$2.es"
}
same_as_input() {  # es input kind
  if [ "$3" = video ]; then tail -c +2 "$2" | cmp -s - "$1"; else cmp -s "$1" "$2"; fi ||
    { echo "ts2es output $1 differs from $2" >&2; exit 1; }
}
extract h264_aac.ts 0x68; same_as_input h264_aac.0x68.es v_b2.h264 video
extract h264_aac.ts 0x67; same_as_input h264_aac.0x67.es a.aac audio
extract h264_mp2_patpmt.ts 0x68; same_as_input h264_mp2_patpmt.0x68.es v_b1.h264 video
extract h264_mp2_patpmt.ts 0x67; same_as_input h264_mp2_patpmt.0x67.es a.mp2 audio
extract h264_only.ts 0x100; same_as_input h264_only.0x100.es v_b2.h264 video
ts2es -quiet -video h264_aac.ts v.chk && cmp -s v.chk h264_aac.0x68.es
ts2es -quiet -audio h264_aac.ts a.chk && cmp -s a.chk h264_aac.0x67.es

# Damaged variants. The lost packet sits inside the longest video PES; the
# PID change happens half way through the file.
dmg="python3 $src/ts_damage.py"
npk=$(( $(wc -c < h264_aac.ts) / 188 ))
cut_at=$($dmg truncate h264_aac.ts truncated.ts 0x68 100)
$dmg garbage h264_aac.ts garbage.ts 100:61 250:7
lost_index=$($dmg lose h264_aac.ts lost_packet.ts 0x68 4)
$dmg badcrc h264_aac.ts bad_pmt_crc.ts 0x66 first > /dev/null
bad_all=$($dmg badcrc h264_mp2_patpmt.ts bad_pmt_crc_all.ts 0x66 all)
$dmg move h264_aac.ts pid_moves.ts $((npk / 2))
for f in truncated lost_packet pid_moves; do
  extract $f.ts 0x68
  extract $f.ts 0x67
done

# PES timestamps as tstools' tsreport sees them: "position pts dts" for
# every PES packet that carries them; and the first two PCRs of the PCR PID.
timestamps() {
  tsreport -b -v "$1" 2>&1 |
    sed -n 's/^ *\([0-9][0-9]*\): .* \(video\|audio\) PTS \([0-9][0-9]*\) .* DTS \([0-9][0-9]*\) .*/\1 \3 \4/p' \
    > "${1%.ts}.timestamps"
}
timestamps h264_aac.ts
timestamps h264_mp2_patpmt.ts
pcrs=$(tsreport -b -v h264_aac.ts 2>&1 | sed -n 's/^ *\([0-9][0-9]*\): read PCR \([0-9][0-9]*\)t.*/\1 \2/p' |
       head -n 2 | awk '{printf "%s %s ", $1, $2 * 300}')

# Expectations: per stream the ES oracle and the counts from the tools.
{
  echo "# Written by scripts/make-ts-fixtures.sh from the tools' own reports."
  echo "# stream FILE PID STREAM_TYPE PES_PACKETS FRAMES ORACLE"
  echo "stream h264_aac.ts 0x68 0x1b $nal_b2 $frames_b2 h264_aac.0x68.es"
  echo "stream h264_aac.ts 0x67 0x0f $aac_frames $aac_frames h264_aac.0x67.es"
  echo "stream h264_mp2_patpmt.ts 0x68 0x1b $nal_b1 $frames_b1 h264_mp2_patpmt.0x68.es"
  echo "stream h264_mp2_patpmt.ts 0x67 0x04 $mp2_frames $mp2_frames h264_mp2_patpmt.0x67.es"
  echo "stream h264_only.ts 0x100 0x1b $nal_b2 $frames_b2 h264_only.0x100.es"
  echo "# pcr FILE PID POSITION1 PCR1 POSITION2 PCR2 (27 MHz)"
  echo "pcr h264_aac.ts 0x68 $pcrs"
  echo "# damaged FILE WHAT"
  echo "damaged truncated.ts packets=$cut_at extra=100"
  echo "damaged garbage.ts after=100:61,250:7"
  echo "damaged lost_packet.ts dropped=$lost_index"
  echo "damaged bad_pmt_crc.ts first_pmt_crc"
  echo "damaged bad_pmt_crc_all.ts pmt_sections=$bad_all"
  echo "damaged pid_moves.ts at=$((npk / 2))"
} > expected.txt

cat > mi.txt <<'MI'
General;general file=%FileName%.%FileExtension% format=%Format% video=%VideoCount% audio=%AudioCount% duration_ms=%Duration%\n
Video;video id=%ID% format=%Format% width=%Width% height=%Height%\n
Audio;audio id=%ID% format=%Format% channels=%Channel(s)% rate=%SamplingRate%\n
MI
for f in h264_aac.ts h264_mp2_patpmt.ts h264_only.ts; do
  mediainfo --Inform="file://$work/mi.txt" "$f"
done | sed '/^$/d' > mediainfo.txt

rm -rf "$out" && mkdir -p "$out"
cp h264_aac.ts h264_mp2_patpmt.ts h264_only.ts truncated.ts garbage.ts lost_packet.ts \
   bad_pmt_crc.ts bad_pmt_crc_all.ts pid_moves.ts ./*.es ./*.timestamps expected.txt mediainfo.txt \
   "$out/"
(cd "$out" && sha256sum -- *.ts *.es *.timestamps > SHA256SUMS)

# Fuzz seeds: short prefixes (the tables and the first PES packets) of
# every kind of file.
mkdir -p "$seeds"
rm -f "$seeds"/seed*
i=1
for f in h264_aac.ts h264_mp2_patpmt.ts h264_only.ts garbage.ts bad_pmt_crc_all.ts pid_moves.ts; do
  head -c $((188 * 40)) "$f" > "$seeds/seed0$i"
  i=$((i + 1))
done
tail -c $((188 * 30 + 77)) truncated.ts > "$seeds/seed0$i"
echo "fixtures written to $out"
