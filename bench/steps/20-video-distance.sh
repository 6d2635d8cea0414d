#!/usr/bin/env bash
# One video_distance() call against the .Call floor and plain R (bench package).
set -euo pipefail
build=$1 out=$2
Rscript bench/video_distance.R "$build" "$out"
