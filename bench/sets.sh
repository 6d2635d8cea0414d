#!/usr/bin/env bash
# Signature-set benchmarks: runs bench/sets.R on a set of N signatures
# (default 1,000,000) and FAISS's IndexBinaryFlat on the same codes, in one
# run, and writes the figures as a markdown fragment to build/bench/sets.md.
#
#   bash bench/sets.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-1000000}
OUT=build/bench
mkdir -p "$OUT"
R_LIBS="$PWD/.lib" R_LIBS_USER=NULL Rscript bench/sets.R "$OUT/sets.tsv" "$OUT/codes" "$N"
/usr/bin/python3 bench/faiss_binary.py "$OUT/codes" >> "$OUT/sets.tsv"
rm -rf "$OUT/codes"

get() { awk -F'\t' -v k="$1" '$1 == k { print $2 }' "$OUT/sets.tsv"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# met VALUE OP TARGET: "yes" when VALUE OP TARGET holds (OP >= or <=), "no"
# otherwise, and when VALUE is missing.
met() {
  awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
    ok = v != "" && v == v + 0 && (op == ">=" ? v + 0 >= t + 0 : v + 0 <= t + 0)
    print ok ? "yes" : "no" }'
}
{
  echo "## Signature sets ($(get signatures) signatures, $(get cores) cores, $(date -u +%Y-%m-%d))"
  echo
  echo "| what | measured | target | met |"
  echo "|---|---|---|---|"
  echo "| one query, all four measures, 1 thread | $(printf '%.0f' "$(get all4_1thread_pairs_per_second)") pairs/s ($(get all4_1thread_seconds) s) | >= 1,000,000 pairs/s | $(met "$(get all4_1thread_pairs_per_second)" '>=' 1000000) |"
  echo "| same, against video_distance() in an R loop ($(get r_loop_seconds) s) | $(printf '%.1f' "$(get all4_1thread_over_r_loop)")x faster | >= 200x | $(met "$(get all4_1thread_over_r_loop)" '>=' 200) |"
  echo "| without rd (dct, mw, hstrada), 1 thread | $(printf '%.0f' "$(get three_1thread_pairs_per_second)") pairs/s, $(printf '%.0f' "$(get three_1thread_over_r_loop)")x the R loop (which computes all five) | (for reference) | - |"
  echo "| all four measures, 8 threads | $(printf '%.0f' "$(get all4_8threads_pairs_per_second)") pairs/s, $(printf '%.2f' "$(get all4_8threads_over_1thread)")x one thread | >= 5x | $(met "$(get all4_8threads_over_1thread)" '>=' 5) |"
  dct_ratio=$(ratio "$(get faiss_dct_seconds)" "$(get dct_1thread_seconds)")
  mw_ratio=$(ratio "$(get faiss_mw_seconds)" "$(get mw_1thread_seconds)")
  echo "| dct alone, 1 thread | $(get dct_1thread_seconds) s; FAISS IndexBinaryFlat(64) k=10: $(get faiss_dct_seconds) s (${dct_ratio}x) | at least as fast | $(met "$dct_ratio" '>=' 1) |"
  echo "| mw alone, 1 thread | $(get mw_1thread_seconds) s; FAISS IndexBinaryFlat(576) k=10: $(get faiss_mw_seconds) s (${mw_ratio}x) | at least as fast | $(met "$mw_ratio" '>=' 1) |"
  # access ROW KEY: one row of the O(1) access figures.
  access() {
    echo "| $1 on the named set, whole R call | $(awk -v v="$(get "$2")" 'BEGIN { printf "%.1f", v * 1e6 }') µs (median) | <= 10 µs | $(met "$(get "$2")" '<=' 0.00001) |"
  }
  access '`length(s)`' length_seconds
  access '`s[[5]]`' member_by_position_seconds
  access '`s[["name"]]` (the middle member)' member_by_name_seconds
  echo "| preparing the set | $(get prepare_seconds) s; one video_distance() pass reading them: $(get read_pass_seconds) s ($(printf '%.2f' "$(get prepare_over_read)")x) | <= 3x | $(met "$(get prepare_over_read)" '<=' 3) |"
  echo "| memory of the set, unnamed | $(get set_bytes_unnamed) bytes for $(get payload_bytes) packed ($(printf '%.3f' "$(get set_over_payload_unnamed)")x) | <= 1.2x | $(met "$(get set_over_payload_unnamed)" '<=' 1.2) |"
  echo "| memory of the set, with names | $(get set_bytes_named) bytes ($(printf '%.3f' "$(get set_over_payload_named)")x) | | - |"
  echo
  echo "Times are the best of several runs (dct and mw alone: of at least 20, as for FAISS)."
} > "$OUT/sets.md"
cat "$OUT/sets.md"
