#!/usr/bin/env bash
# The search service (serve_archive()) under load, in one run: an archive of
# SERVE_N (1e6) signatures, SERVE_WORKERS (8) serving processes, 16
# keep-alive clients (wrk, 4 threads) sending single uploads (within dct 8)
# for SERVE_SECONDS (20) while a writer adds 1,000 signatures a second; and
# the in-process near_duplicates() call on the same archive and uploads.
# Loopback only; bench/serve.R stops every process it started.
set -euo pipefail
build=$1 out=$2
n=${SERVE_N:-1000000} seconds=${SERVE_SECONDS:-20} workers=${SERVE_WORKERS:-8}
work=$build/serve
tsv=$work/results.tsv
rm -rf "$work"
mkdir -p "$work"
: >"$tsv"
load=$(cut -d' ' -f1 /proc/loadavg)
timeout -k 10 $((seconds + 600)) Rscript bench/serve.R "$work" "$tsv" "$n" "$seconds" "$workers"
get() { awk -F'\t' -v k="$1" '$1 == k {print $2}' "$tsv"; }
met() { awk -v a="$1" -v b="$2" 'BEGIN {print (a + 0 <= b + 0) ? "yes" : "no"}'; }
{
  echo "## Search service"
  echo
  echo "\`bench/steps/60-serve.sh\` (\`bench/serve.R\`): an archive of $(get members) signatures served by"
  echo "\`serve_archive(workers = $(get workers))\` on loopback; 16 keep-alive clients (\`wrk -t4 -c16\`) each"
  echo "sending single uploads (one signature a request, within dct 8) for $(get http_seconds) s, while a"
  echo "writer added 1,000 signatures a second (the server held $(get served_members_at_end) members at the"
  echo "end). Load average at the start: $load."
  echo
  echo "| figure | value | target | met |"
  echo "|---|---|---|---|"
  echo "| HTTP p50 latency, one upload | $(get http_p50_us) µs | ≤ 1000 µs | $(met "$(get http_p50_us)" 1000) |"
  echo "| HTTP p99 latency, one upload | $(get http_p99_us) µs | ≤ 5000 µs | $(met "$(get http_p99_us)" 5000) |"
  echo "| requests per second | $(get http_rps) | | |"
  echo "| error responses (non-2xx) and socket errors | $(get http_non2xx), $(get http_socket_errors) | 0 | $(met $(( $(get http_non2xx) + $(get http_socket_errors) )) 0) |"
  echo "| in-process \`near_duplicates(q, a, within = c(dct = 8))\`, p50 / p99, 1 thread | $(get inprocess_p50_us) / $(get inprocess_p99_us) µs | | |"
  echo
} >"$out"
rm -rf "$work/archive"
