#!/usr/bin/env bash
# Installs what this project needs from Debian's packages, when it is missing,
# and says what it installs; on a machine that has everything it does nothing.
#
#   scripts/bootstrap.sh          the build and its tests (the README's commands)
#   scripts/bootstrap.sh --ci     also what .ci/run checks with: pyflakes3,
#                                 clang-format, clang with libFuzzer, lintian,
#                                 doxygen, dpkg-dev (for the Debian packages),
#                                 strace, chromium with its driver and
#                                 python3-selenium (the web console's browser test)
#
# As root it runs apt-get itself, otherwise through sudo. Without apt-get it
# prints the Debian package names to install and exits with status 1.
set -euo pipefail

ci=0
case "${1:-}" in
    --ci) ci=1 ;;
    "") ;;
    *)
        echo "usage: scripts/bootstrap.sh [--ci]" >&2
        exit 2
        ;;
esac

need=()
want() { need+=("$1"); }  # a package, when its test below failed

command -v cmake >/dev/null || want cmake
command -v ninja >/dev/null || want ninja-build
command -v g++ >/dev/null || want g++
command -v python3 >/dev/null || want python3
[ -e /usr/include/gtest/gtest.h ] || want libgtest-dev
[ -e /usr/include/gmock/gmock.h ] || want libgmock-dev
[ -e /usr/include/benchmark/benchmark.h ] || want libbenchmark-dev
[ -e /usr/include/openssl/ssl.h ] || want libssl-dev
command -v openssl >/dev/null || want openssl
[ -e /usr/include/nlohmann/json.hpp ] || want nlohmann-json3-dev
[ -e /usr/include/CLI/CLI.hpp ] || want libcli11-dev
[ -e /usr/include/mimalloc.h ] || want libmimalloc-dev  # the demo server's allocator
[ -e /usr/include/editline/readline.h ] || want libedit-dev  # the tool's interactive shell
[ -e /usr/include/pybind11/pybind11.h ] || want pybind11-dev  # the Python module
ls /usr/include/python3*/Python.h >/dev/null 2>&1 || want python3-dev
/usr/bin/python3 -c "import pytest" 2>/dev/null || want python3-pytest
[ -e /usr/include/httplib.h ] || want libcpp-httplib-dev  # specdbi web's HTTP server
command -v pkg-config >/dev/null || want pkg-config  # how the build finds cpp-httplib
if [ "$ci" = 1 ]; then
    command -v pyflakes3 >/dev/null || want pyflakes3
    command -v clang-format >/dev/null || want clang-format
    command -v clang++ >/dev/null || want clang
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
        || want libclang-rt-dev
    command -v lintian >/dev/null || want lintian
    command -v doxygen >/dev/null || want doxygen
    command -v dpkg-shlibdeps >/dev/null || want dpkg-dev
    command -v file >/dev/null || want file
    command -v strace >/dev/null || want strace  # what the installed server looks at
    command -v chromium >/dev/null || want chromium  # specdbi web's browser test
    command -v chromedriver >/dev/null || want chromium-driver
    /usr/bin/python3 -c 'import selenium' 2>/dev/null || want python3-selenium
fi

if [ ${#need[@]} -eq 0 ]; then
    echo "bootstrap: every tool and library needed is present"
    exit 0
fi

if ! command -v apt-get >/dev/null; then
    echo "bootstrap: this system has no apt-get; install these Debian packages (or your" \
         "system's equivalents) and run it again:" >&2
    echo "    ${need[*]}" >&2
    exit 1
fi

as_root=()
if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "bootstrap: not root and no sudo; as root, run:" >&2
        echo "    apt-get update && apt-get install -y --no-install-recommends ${need[*]}" >&2
        exit 1
    fi
    as_root=(sudo)
fi
echo "bootstrap: installing ${need[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${need[@]}"
echo "bootstrap: installed ${need[*]}"
