#!/usr/bin/env bash
# Writing and reading signature files: 1,000,000 signatures (time and peak
# memory, bench/io.R), and a file over 2 GB read back whole (bench/io_big.R).
set -euo pipefail
build=$1 out=$2
Rscript bench/io.R "$build/io.tsv" 1000000 "$build"
Rscript bench/io_big.R "$build/io-big.tsv" "$build"
get() { cat "$build/io.tsv" "$build/io-big.tsv" | awk -F'\t' -v k="$1" '$1 == k { print $2 }'; }
met() {
  awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
    ok = v != "" && v == v + 0 && (op == ">=" ? v + 0 >= t + 0 : v + 0 <= t + 0)
    print ok ? "yes" : "no" }'
}
mb() { awk -v b="$1" 'BEGIN { printf "%.0f MB", b / 1e6 }'; }
{
  echo "## Signature files ($(get signatures) signatures, $(mb "$(get file_bytes)") of text, set $(mb "$(get set_bytes)"))"
  echo
  echo "| what | measured | target | met |"
  echo "|---|---|---|---|"
  echo "| \`write_signatures()\` time | $(get write_seconds) s, $(printf '%.2f' "$(get write_over_read)")x \`read_signatures()\` ($(get read_seconds) s) | <= 1.5x the read | $(met "$(get write_over_read)" '<=' 1.5) |"
  echo "| \`write_signatures()\` peak memory above the session | $(mb "$(get write_peak_bytes)") ($(printf '%.3f' "$(get write_peak_over_set)")x the set) | <= 1.2x the set | $(met "$(get write_peak_over_set)" '<=' 1.2) |"
  echo "| \`read_signatures()\` peak memory above the session | $(mb "$(get read_peak_bytes)") ($(printf '%.3f' "$(get read_peak_over_set)")x the set it returns) | <= 1.3x the set | $(met "$(get read_peak_over_set)" '<=' 1.3) |"
  echo "| a file over 2 GB ($(get big_signatures) signatures, $(mb "$(get big_file_bytes)")) | written in $(get big_write_seconds) s, read back identical in $(get big_read_seconds) s | read whole | $(met "$(get big_read_identical)" '>=' 1) |"
  echo
  echo "Peak memory is the process's high-water mark during the call over its size before it."
} > "$out"
cat "$out"
