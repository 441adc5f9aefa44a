#!/usr/bin/env bash
# Checks the installed pkg-config file: the flags it gives must compile and
# link a one-file program against the package in PREFIX, wherever PREFIX is.
# Usage: check_pkgconfig.sh PREFIX   (CXX picks the compiler; default c++)
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 PREFIX" >&2
    exit 2
fi
if ! command -v pkg-config >/dev/null; then
    echo "pkg-config is not installed: pkg-config check skipped"
    exit 0
fi

prefix="$(cd "$1" && pwd)"
pcfile="$(find "$prefix" -name specdbi.pc -path '*/pkgconfig/*' | head -n 1)"
if [ -z "$pcfile" ]; then
    echo "no specdbi.pc below $prefix" >&2
    exit 1
fi
export PKG_CONFIG_PATH="$(dirname "$pcfile")"

flags="$(pkg-config --cflags --libs specdbi)"
echo "pkg-config --cflags --libs specdbi: $flags"
# The headers must come from PREFIX, not from wherever the build was configured for.
found=no
for flag in $(pkg-config --cflags-only-I specdbi); do
    dir="${flag#-I}"
    if [ -d "$dir" ] && [ "$(cd "$dir" && pwd -P)" = "$(cd "$prefix/include" && pwd -P)" ]; then
        found=yes
    fi
done
if [ "$found" != yes ]; then
    echo "the include path of specdbi.pc does not point into $prefix" >&2
    exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/main.cpp" <<'CPP'
#include <ipc2/ipc2.h>
#include <specdbi/specdbi.h>
#include <vemtrace/vemtrace.h>

#include <iostream>

int main() {
    namespace specdbi = trevik::iface::specdbi;
    const specdbi::Mris mris{"a", "b"};
    auto stream = std::make_shared<trevik::proglibs::ipc2::ByteStream>(
        static_cast<std::size_t>(specdbi::MrisMarshaller::SizeOf(mris)));
    specdbi::MrisMarshaller::Encode(stream, mris, nullptr, nullptr);
    vemtrace::SetLevel(0);
    std::cout << specdbi::ToString<specdbi::Mris>(mris) << " in " << stream->Bytes().size()
              << " bytes\n";
    return stream->Bytes().size() == 14 && specdbi::MakeInterfaceBrokers() ? 0 : 1;
}
CPP
# shellcheck disable=SC2086 # the flags are meant to split
"${CXX:-c++}" -o "$work/main" "$work/main.cpp" $flags
LD_LIBRARY_PATH="$(pkg-config --variable=libdir specdbi)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$work/main"
echo "pkg-config file works"
