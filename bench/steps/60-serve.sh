#!/usr/bin/env bash
# The search service (serve_archive()) under load, SERVE_RUNS (3) times: an
# archive of SERVE_N (1e6) signatures, SERVE_WORKERS (8) serving processes,
# 16 keep-alive clients (wrk, 4 threads) sending single uploads (within dct
# 8) for SERVE_SECONDS (20) while a writer adds 1,000 signatures a second
# (none with SERVE_WRITER=0); and the in-process near_duplicates() call on
# the same archive and uploads, in each run. The load generator and the
# writer share the machine with the server: the machine's load average at
# the start and the end of each run is in its row. Loopback only; bench/serve.R stops
# every process it started.
set -euo pipefail
build=$1 out=$2
n=${SERVE_N:-1000000} seconds=${SERVE_SECONDS:-20} workers=${SERVE_WORKERS:-8}
runs=${SERVE_RUNS:-3}
work=$build/serve
met() { awk -v a="$1" -v b="$2" 'BEGIN {print (a + 0 <= b + 0) ? "yes" : "no"}'; }
rows=()
for run in $(seq "$runs"); do
  rm -rf "$work"
  mkdir -p "$work"
  tsv=$work/results.tsv
  : >"$tsv"
  load=$(cut -d' ' -f1 /proc/loadavg)
  timeout -k 10 $((seconds + 600)) Rscript bench/serve.R "$work" "$tsv" "$n" "$seconds" "$workers"
  after=$(cut -d' ' -f1 /proc/loadavg)
  get() { awk -F'\t' -v k="$1" '$1 == k {print $2}' "$tsv"; }
  errors=$(($(get http_non2xx) + $(get http_socket_errors)))
  rows+=("| $run | $load / $after | $(get http_p50_us) µs ($(met "$(get http_p50_us)" 1000)) | $(get http_p99_us) µs ($(met "$(get http_p99_us)" 5000)) | $(get http_rps) | $errors | $(get inprocess_p50_us) / $(get inprocess_p99_us) µs | $(get served_members_at_end) |")
  members=$(get members) secs=$(get http_seconds)
  rm -rf "$work/archive"
done
{
  echo "## Search service"
  echo
  echo "\`bench/steps/60-serve.sh\` (\`bench/serve.R\`), $runs runs: an archive of $members signatures served by"
  echo "\`serve_archive(workers = $workers)\` on loopback; 16 keep-alive clients (\`wrk -t4 -c16\`) each"
  echo "sending single uploads (one signature a request, within dct 8) for $secs s, while a"
  if [ "${SERVE_WRITER:-1}" = 0 ]; then echo "no writer committed."; else echo "writer added 1,000 signatures a second."; fi
  echo "Targets: p50 ≤ 1000 µs, p99 ≤ 5000 µs, no errors. The in-process figure is the same search"
  echo "of the same uploads on the same archive, one call each on 1 thread, in the same run."
  echo
  echo "| run | load average at start / end | HTTP p50 (met) | HTTP p99 (met) | requests/s | errors (non-2xx + socket) | in-process p50 / p99 | members served at the end |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
} >"$out"
