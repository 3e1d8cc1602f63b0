#!/bin/sh
# Parses and type-checks the macOS sources (and tool/main.cpp as macOS builds
# it) with clang against our own declarations of the system interfaces in
# tests/macos/decls, and configures platform/macos/platform.cmake in a small
# harness. Nothing is linked or run: this catches typos, wrong argument types
# and unwired sources, not differences from the real SDK.
#
#   tests/macos/syntax-check.sh            (CLANGXX picks the compiler, default clang++)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
clangxx=${CLANGXX:-clang++}
decls="$here/decls"
command -v "$clangxx" >/dev/null || { echo "FAILED: $clangxx not found"; exit 1; }
failed=0

check() { # description, then the compiler arguments
    what=$1
    shift
    if "$clangxx" -fsyntax-only -Wall -Wextra -Werror -isystem "$decls" "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        failed=1
    fi
}

cxx="-x c++ -std=c++20 -I $root/core/include -I $root/core/src -I $root/platform/macos"
objcxx="-x objective-c++ -std=c++20 -fobjc-runtime=macosx-14.0 -fobjc-arc -I $root/platform/macos"

for source in "$root"/platform/macos/*.cpp; do
    # shellcheck disable=SC2086
    check "${source#"$root"/}" $cxx "$source"
done
for source in "$root"/platform/macos/*.mm; do
    # shellcheck disable=SC2086
    check "${source#"$root"/}" $objcxx "$source"
done
check "tool/main.cpp with the system's libdispatch" -x c++ -std=c++20 -I "$root/core/include" -I "$root/tool" \
    -I "$root/platform/macos/include" -DTARNLOW_VERSION="\"0\"" "$root/tool/main.cpp"

# The CMake wiring: configure a harness that includes platform.cmake the way
# the top-level CMakeLists.txt does and checks the targets it sets up.
if command -v cmake >/dev/null 2>&1; then
    build=$(mktemp -d)
    trap 'rm -rf "$build"' EXIT
    if cmake -S "$here/cmake" -B "$build" -DTARNLOW_ROOT="$root" -DCMAKE_OBJCXX_COMPILER="$(command -v "$clangxx")" \
        >"$build/log" 2>&1; then
        echo "ok: platform/macos/platform.cmake"
    else
        cat "$build/log"
        echo "FAILED: platform/macos/platform.cmake"
        failed=1
    fi
else
    echo "FAILED: cmake not found, platform/macos/platform.cmake unchecked"
    failed=1
fi

exit "$failed"
