#!/usr/bin/env bash
# Runs the fuzz targets from copies of their seed corpora for a given time in
# all, and fails on any crash, sanitizer finding, leak, round-trip mismatch or
# oversized allocation. A failing input is kept in BUILD_DIR/fuzz/artifacts.
#
#   fuzz/run_smoke.sh BUILD_DIR [SECONDS]     (SECONDS defaults to 30)
#
# BUILD_DIR is a clang build configured with -DSPECDBI_BUILD_FUZZ=ON. The wire
# target gets three tenths of the time less the shared-memory ring's share,
# the watch protocol's target a tenth and the ring's target a tenth; the stub
# target, the frame target and the same frames over TLS
# (built when the examples are) a fifth each.
set -euo pipefail

build=${1:?usage: fuzz/run_smoke.sh BUILD_DIR [SECONDS]}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
wire="$build/fuzz/specdbi_fuzz_wire"
stub="$build/fuzz/specdbi_fuzz_stub"
frames="$build/fuzz/specdbi_fuzz_frames"
tls="$build/fuzz/specdbi_fuzz_tls_frames"
watch="$build/fuzz/specdbi_fuzz_watch"
ring="$build/fuzz/specdbi_fuzz_shm_ring"

if [ ! -x "$wire" ]; then
    echo "run_smoke: $wire is missing; configure BUILD_DIR with clang and -DSPECDBI_BUILD_FUZZ=ON" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"

# run TARGET CORPUS SECONDS [OPTION...]
run() {
    local corpus="$work/$(basename "$2")"
    mkdir -p "$corpus"
    cp "$2"/* "$corpus/"
    # Decoding takes heap in proportion to the bytes it was given, a small
    # multiple of at most 16 KiB here; one allocation of 64 MiB could only come
    # from trusting a count or a length that no bytes back.
    "$1" -max_total_time="$3" -max_len=16384 -timeout=10 -malloc_limit_mb=64 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "${@:4}" "$corpus" \
        2>"$work/log" || { tail -n 60 "$work/log"; return 1; }
    grep -E '^(Done|stat::number_of_executed_units)' "$work/log" || true
    echo "run_smoke: $(basename "$1"): no finding in $3 seconds"
}

watchSeconds=$((seconds / 10 > 0 ? seconds / 10 : 1))
run "$watch" "$here/corpus_watch" "$watchSeconds"
run "$ring" "$here/corpus_shm_ring" "$watchSeconds"
if [ -x "$stub" ]; then
    run "$wire" "$here/corpus" $((seconds * 2 / 5 - 2 * watchSeconds))
    run "$stub" "$here/corpus_stub" $((seconds / 5))
    # The server's threads may still be finishing a connection when an input
    # returns, so a leak check after each input would see their work in
    # flight; the transport tests check the server's leaks at its exit. An input
    # may wait for the server's threads, which a loaded machine starts late.
    run "$frames" "$here/corpus_frames" $((seconds / 5)) -detect_leaks=0 -timeout=45
    # The TLS target takes the same input, so the same seeds.
    run "$tls" "$here/corpus_frames" $((seconds - seconds * 2 / 5 - seconds / 5 * 2)) \
        -detect_leaks=0 -timeout=45
else
    echo "run_smoke: $stub not built (examples off): the wire target gets all the time"
    run "$wire" "$here/corpus" $((seconds - 2 * watchSeconds))
fi
