#!/bin/sh
# Regenerates tests/fixtures/pcm with sox (apt-get install -y sox).
#
# For every sample width sox synthesises the source samples once (no dither,
# default random seed): a sweep on the left channel and white noise on the
# right, then full-scale square waves on both so that the extremes of every
# format occur. sox then converts the same source into each PCM format the
# decoders read. The expectations are sox's as well:
#   expect_u8/s16/s32/f32/f64.raw  the source samples themselves;
#   expect_s24.raw                 sox's widening of the 24-bit source to 32 bits;
#   expect_alaw/mulaw.raw          sox's own decoding of pcm_alaw/mulaw.raw, which
#                                  hold sox's encoding of the 16-bit source
#                                  followed by all 256 codes.
# Expectation files are little-endian, the byte order of every target.
set -eu

command -v sox > /dev/null || { echo "make-pcm-fixtures: sox is needed (apt-get install -y sox)" >&2; exit 1; }

out=${1:-$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures/pcm}
mkdir -p "$out"
cd "$out"

raw="-t raw -r 8000 -c 2"

# synth_source NAME SOX-ENCODING...: 160 sample frames of signal, then 40 of square
# waves driven into clipping, which gives both extremes of the format. The
# synthesiser runs at the output rate, so no resampling filter is involved.
synth_source() {
    name=$1
    shift
    sox -V1 -D -R -r 8000 -c 2 -n $raw "$@" sig.tmp synth 0.02 sine 50-3500 whitenoise
    sox -V1 -D -R -r 8000 -c 2 -n $raw "$@" sq.tmp synth 0.005 square 400 square 1000 vol 2
    cat sig.tmp sq.tmp > "$name"
    rm -f sig.tmp sq.tmp
}

# convert SOURCE SOURCE-ENCODING -- OUTPUT OUTPUT-ENCODING...
convert() {
    src=$1
    shift
    in_enc=""
    while [ "$1" != "--" ]; do
        in_enc="$in_enc $1"
        shift
    done
    shift
    dst=$1
    shift
    sox -V1 -D $raw $in_enc "$src" $raw "$@" "$dst"
}

U8="-e unsigned -b 8"
S16="-e signed -b 16 -L"
S24="-e signed -b 24 -L"
S32="-e signed -b 32 -L"
F32="-e floating-point -b 32 -L"
F64="-e floating-point -b 64 -L"

synth_source expect_u8.raw $U8
convert expect_u8.raw $U8 -- pcm_u8.raw -e unsigned -b 8
convert expect_u8.raw $U8 -- pcm_s8.raw -e signed -b 8

synth_source expect_s16.raw $S16
convert expect_s16.raw $S16 -- pcm_s16le.raw -e signed -b 16 -L
convert expect_s16.raw $S16 -- pcm_s16be.raw -e signed -b 16 -B
convert expect_s16.raw $S16 -- pcm_u16le.raw -e unsigned -b 16 -L
convert expect_s16.raw $S16 -- pcm_u16be.raw -e unsigned -b 16 -B
# The logarithmic formats also get every one of their 256 codes.
i=0
while [ $i -lt 256 ]; do
    printf "\\$(printf %03o $i)"
    i=$((i + 1))
done > codes.tmp
convert expect_s16.raw $S16 -- alaw.tmp -e a-law -b 8
convert expect_s16.raw $S16 -- mulaw.tmp -e u-law -b 8
cat alaw.tmp codes.tmp > pcm_alaw.raw
cat mulaw.tmp codes.tmp > pcm_mulaw.raw
rm -f alaw.tmp mulaw.tmp codes.tmp
convert pcm_alaw.raw -e a-law -b 8 -- expect_alaw.raw $S16
convert pcm_mulaw.raw -e u-law -b 8 -- expect_mulaw.raw $S16

synth_source src_s24.raw $S24
convert src_s24.raw $S24 -- pcm_s24le.raw -e signed -b 24 -L
convert src_s24.raw $S24 -- pcm_s24be.raw -e signed -b 24 -B
convert src_s24.raw $S24 -- pcm_u24le.raw -e unsigned -b 24 -L
convert src_s24.raw $S24 -- pcm_u24be.raw -e unsigned -b 24 -B
convert src_s24.raw $S24 -- expect_s24.raw $S32
rm -f src_s24.raw

synth_source expect_s32.raw $S32
convert expect_s32.raw $S32 -- pcm_s32le.raw -e signed -b 32 -L
convert expect_s32.raw $S32 -- pcm_s32be.raw -e signed -b 32 -B
convert expect_s32.raw $S32 -- pcm_u32le.raw -e unsigned -b 32 -L
convert expect_s32.raw $S32 -- pcm_u32be.raw -e unsigned -b 32 -B

synth_source expect_f32.raw $F32
convert expect_f32.raw $F32 -- pcm_f32le.raw -e floating-point -b 32 -L
convert expect_f32.raw $F32 -- pcm_f32be.raw -e floating-point -b 32 -B

synth_source expect_f64.raw $F64
convert expect_f64.raw $F64 -- pcm_f64le.raw -e floating-point -b 64 -L
convert expect_f64.raw $F64 -- pcm_f64be.raw -e floating-point -b 64 -B

sox --version > SOX_VERSION
