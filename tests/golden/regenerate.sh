#!/usr/bin/env bash
# Rewrites the golden copy of the generated code (tests/golden/include, src,
# json, cli and python) from idl/specdbi.idl with the current generator. Run it
# after a deliberate change to an emitter or to the description, and review
# the diff of generated C++ it leaves.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
golden="$root/tests/golden"
rm -rf "$golden/include" "$golden/src" "$golden/json" "$golden/cli" "$golden/python"
cd "$root/tools"
python3 -B -m specdbigen --idl "$root/idl/specdbi.idl" --out "$golden"
echo "regenerated $golden; review it with: git diff --stat -- tests/golden"
