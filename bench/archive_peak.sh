#!/usr/bin/env bash
# The peaks of a compaction's memory (bench/archive_cost.R compact DIR),
# sampled from /proc every 20 ms: anonymous memory, and mapped file pages
# resident in the process.
#   R_LIBS=$PWD/.lib bash bench/archive_peak.sh DIR
set -uo pipefail
Rscript "$(dirname "$0")/archive_cost.R" compact "$1" &
pid=$!
anon=0 file=0
while kill -0 "$pid" 2>/dev/null; do
  read -r a f < <(awk '/^RssAnon/ {a = $2} /^RssFile/ {f = $2} END {print a + 0, f + 0}' \
    "/proc/$pid/status" 2>/dev/null || echo "0 0")
  [ "$a" -gt "$anon" ] && anon=$a
  [ "$f" -gt "$file" ] && file=$f
  sleep 0.02
done
wait "$pid"
echo "peak RssAnon $((anon / 1024)) MB, peak RssFile $((file / 1024)) MB"
