#!/usr/bin/env bash
# Runs a client program against the demo server process: starts the server,
# waits until it is ready, runs the client, stops the server with SIGTERM.
# Usage: run_with_server.sh SERVER CLIENT [ARG...]
set -euo pipefail
server=$1
shift
out=$(mktemp)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
"$server" >"$out" &
pid=$!
for _ in $(seq 100); do
    grep -q ready "$out" && break
    kill -0 "$pid" 2>/dev/null || { echo "the server did not start" >&2; exit 1; }
    sleep 0.1
done
"$@"
