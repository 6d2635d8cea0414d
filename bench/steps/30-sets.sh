#!/usr/bin/env bash
# Signature sets against 1,000,000 signatures and FAISS (bench/sets.sh).
set -euo pipefail
build=$1 out=$2
bash bench/sets.sh
mv build/bench/sets.md "$out"
