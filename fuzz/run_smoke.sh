#!/usr/bin/env bash
# Runs the wire fuzz target from a copy of the seed corpus for a given time in
# all, and fails on any crash, sanitizer finding, leak, round-trip mismatch or
# oversized allocation. A failing input is kept in BUILD_DIR/fuzz/artifacts.
#
#   fuzz/run_smoke.sh BUILD_DIR [SECONDS]     (SECONDS defaults to 30)
#
# BUILD_DIR is a clang build configured with -DSPECDBI_BUILD_FUZZ=ON.
set -euo pipefail

build=${1:?usage: fuzz/run_smoke.sh BUILD_DIR [SECONDS]}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
target="$build/fuzz/specdbi_fuzz_wire"

if [ ! -x "$target" ]; then
    echo "run_smoke: $target is missing; configure BUILD_DIR with clang and -DSPECDBI_BUILD_FUZZ=ON" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here"/corpus/* "$work/"
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"

# Decoding takes heap in proportion to the bytes it was given, a small multiple
# of at most 16 KiB here; one allocation of 64 MiB could only come from
# trusting a count or a length that no bytes back.
"$target" -max_total_time="$seconds" -max_len=16384 -timeout=10 -malloc_limit_mb=64 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "$work"
echo "run_smoke: no finding in $seconds seconds"
