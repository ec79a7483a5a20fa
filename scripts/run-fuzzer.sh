#!/bin/sh
# Runs one libFuzzer target for a bounded time on a scratch copy of its seed
# corpus (the committed corpus is never written). Fails on any finding.
set -eu
target=$1 corpus=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$corpus"/. "$work"/
echo "fuzzing $(basename "$target") for ${seconds}s on $(ls "$corpus" | wc -l) seeds"
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" 2>"$work/log" || { tail -50 "$work/log"; exit 1; }
grep -E 'stat::number_of_executed_units|Done' "$work/log" | tail -2
