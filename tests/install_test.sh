#!/usr/bin/env bash
# `cmake --install` puts a working program, its man page and the library package under a prefix,
# and a program of its own (examples/consumer) builds against that package, through CMake and
# through pkg-config, and segments the bundled photograph exactly as the program does.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR CXX [CXXFLAGS]
#   CXXFLAGS  extra flags for compiling and linking the consumer, such as the sanitizers the
#             library was built with
# A non-empty TARVEL_EMULATOR (for instance qemu-aarch64 -L /usr/aarch64-linux-gnu) runs the
# installed and the consumer programs; a non-empty TARVEL_TOOLCHAIN_FILE configures the consumer
# for the same target as the build.
set -euo pipefail
build=$1
source=$2
cxx=$3
cxxflags=${4:-}
read -r -a emulator <<<"${TARVEL_EMULATOR:-}"
toolchain=()
[ -z "${TARVEL_TOOLCHAIN_FILE:-}" ] || toolchain=("-DCMAKE_TOOLCHAIN_FILE=$TARVEL_TOOLCHAIN_FILE")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() {
    echo "install: $*" >&2
    exit 1
}

status=0
"${emulator[@]}" "$prefix/bin/tarvel" 2>/dev/null || status=$?
[ "$status" -eq 1 ] || fail "installed tarvel without arguments gave status $status, not 1"
[ -f "$prefix/share/man/man1/tarvel.1" ] || fail "no man page in $prefix/share/man/man1"
if command -v man >/dev/null; then
    man -M "$prefix/share/man" -w tarvel >/dev/null || fail "man does not find the page"
fi

# The core's headers only: the command line, the benchmarks and the tests stay private.
headers=$prefix/include/tarvel
[ -f "$headers/segment/kelo_segment.h" ] || fail "no segment/kelo_segment.h under $headers"
for private in driver bench tests fuzz examples; do
    [ ! -e "$headers/$private" ] || fail "$private/ is installed"
done
# Every installed header finds everything it includes under the prefix.
(cd "$headers" && find . -name '*.h' -printf '#include "%P"\n') >"$work/all_headers.cpp"
pc_dir=$(dirname "$(find "$prefix" -name tarvel.pc)")
[ -d "$pc_dir" ] || fail "no tarvel.pc under $prefix"
read -r -a pc_flags <<<"$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs tarvel)"
read -r -a extra <<<"$cxxflags"
"$cxx" -std=c++17 -fsyntax-only "${pc_flags[@]}" "$work/all_headers.cpp" ||
    fail "the installed headers do not compile on their own"

photo=$source/examples/earth_1024x512.ppm
"${emulator[@]}" "$prefix/bin/tarvel" 0.5 500 20 "$photo" "$work/expected.ppm" 1 1 csr 1 >/dev/null

# check_consumer NAME PROGRAM: the consumer's picture is the program's, its sink saw the stages
# of the segmenter's run in order, and it counts the regions.
check_consumer() {
    "${emulator[@]}" "$2" "$photo" "$work/$1.ppm" >"$work/$1.out"
    cmp -s "$work/expected.ppm" "$work/$1.ppm" || fail "$1: the picture differs from tarvel's"
    {
        echo "stages: Preprocess BuildGraph CountingSort_round Disjoint PostProcess"
        echo "$photo: 1024 x 512, REGIONS regions"
    } >"$work/expected.out"
    sed -E 's/, [1-9][0-9]* regions$/, REGIONS regions/' "$work/$1.out" |
        cmp -s "$work/expected.out" - || fail "$1: unexpected output: $(cat "$work/$1.out")"
}

cmake -S "$source/examples/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" "${toolchain[@]}" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$cxxflags" \
    >/dev/null || fail "find_package(tarvel) failed"
cmake --build "$work/cmake" >/dev/null || fail "the consumer does not build through CMake"
check_consumer cmake "$work/cmake/segment_photo"

"$cxx" -std=c++17 "${extra[@]}" "$source/examples/consumer/main.cpp" "${pc_flags[@]}" \
    -o "$work/segment_photo" || fail "the consumer does not build through pkg-config"
check_consumer pkg-config "$work/segment_photo"

echo "install: program, man page and library package in place; the consumer builds both ways"
