#!/usr/bin/env bash
# `cmake --install` puts a working program, its man page and the library package under a prefix,
# and a program of its own (examples/consumer) builds against that package, through CMake and
# through pkg-config, with the shared and with the static library and compiler flags of its own
# (multiply-adds allowed), and writes the labels and the mean-colour picture the program writes.
# The shared library's consumer builds with pkg-config and CMake seeing no package but tarvel's
# (an empty PKG_CONFIG_LIBDIR), and its header includes no image library's; the shared library
# exports the header's names alone.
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

# The public header only: nothing internal, and it compiles on its own.
headers=$prefix/include
[ -f "$headers/tarvel/tarvel.h" ] || fail "no tarvel/tarvel.h under $headers"
installed=$(cd "$headers" && find . -type f | sort | tr '\n' ' ')
[ "$installed" = "./tarvel/tarvel.h " ] || fail "headers other than tarvel/tarvel.h installed: $installed"
for library in libtarvel.so libtarvel.a; do
    [ -n "$(find "$prefix" -name "$library")" ] || fail "no $library under $prefix"
done
pc_dir=$(dirname "$(find "$prefix" -name tarvel.pc)")
[ -d "$pc_dir" ] || fail "no tarvel.pc under $prefix"
lib_dir=$(dirname "$(find "$prefix" -name libtarvel.so)")
# The shared library's files through tarvel.pc alone: with no other package to be found, a
# Requires of an image library would fail here.
only_tarvel=(env PKG_CONFIG_LIBDIR= "PKG_CONFIG_PATH=$pc_dir")
pc_cflags_text=$("${only_tarvel[@]}" pkg-config --cflags tarvel) ||
    fail "tarvel.pc needs packages other than tarvel's"
read -r -a pc_cflags <<<"$pc_cflags_text"
read -r -a pc_libs <<<"$("${only_tarvel[@]}" pkg-config --libs tarvel)"
read -r -a pc_static <<<"$(PKG_CONFIG_PATH=$pc_dir pkg-config --static --libs tarvel-static)"
pc_libdir=$("${only_tarvel[@]}" pkg-config --variable=libdir tarvel)
for flag in "${pc_cflags[@]}" "${pc_libs[@]}"; do
    case $flag in -ffp-contract* | -fopenmp) fail "tarvel.pc hands $flag to every consumer" ;; esac
done
read -r -a extra <<<"$cxxflags"
echo '#include <tarvel/tarvel.h>' >"$work/header.cpp"
"$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only "${pc_cflags[@]}" "$work/header.cpp" ||
    fail "the installed header does not compile on its own"
included=$("$cxx" -std=c++17 -M "${pc_cflags[@]}" "$work/header.cpp" |
    grep -oE '[^[:space:]]*/(png|pngconf|jpeglib|jconfig|tiff|tiffio|zlib|omp)\.h' || true)
[ -z "$included" ] || fail "the installed header includes $included"

# What the shared library exports: each name of a tarvel:: symbol is one of the header's.
if command -v nm >/dev/null && [ -z "${TARVEL_EMULATOR:-}" ]; then
    for name in $(nm -D --defined-only -C "$lib_dir/libtarvel.so" | grep -o 'tarvel::[A-Za-z_:]*' |
        sed 's/^tarvel:://; s/::/ /g' | tr ' ' '\n' | sort -u); do
        grep -qw -- "$name" "$headers/tarvel/tarvel.h" ||
            fail "libtarvel.so exports $name, which the header does not name"
    done
fi

photo=$source/examples/earth_1024x512.ppm
"${emulator[@]}" "$prefix/bin/tarvel" --quiet --paint mean --labels "$work/expected.npy" "$photo" \
    "$work/expected.png"

# The consumer's own flags: optimised, and free to fuse multiply-adds, which the library's
# results must not depend on.
own_flags="-O2 -ffp-contract=fast $cxxflags"

# check_consumer NAME PROGRAM [alone]: the consumer's label map and picture are the program's.
# It runs with the installed library's folder on LD_LIBRARY_PATH, or with `alone` as it is (a
# static link, or a shared one that names the folder in its run path). An emulator may set the
# target's LD_LIBRARY_PATH itself (qemu's -E), which hides the one given here: the installed
# library's folder goes in front of the emulator's value too.
check_consumer() {
    local run=(env -u LD_LIBRARY_PATH) word
    [ "${3:-}" = alone ] || run+=("LD_LIBRARY_PATH=$lib_dir")
    for word in "${emulator[@]}"; do
        [[ $word != LD_LIBRARY_PATH=* || ${3:-} = alone ]] ||
            word=LD_LIBRARY_PATH=$lib_dir:${word#LD_LIBRARY_PATH=}
        run+=("$word")
    done
    "${run[@]}" "$2" "$photo" "$work/$1.npy" "$work/$1.png" >"$work/$1.out" ||
        fail "$1: the consumer failed"
    cmp -s "$work/expected.npy" "$work/$1.npy" || fail "$1: the labels differ from tarvel's"
    cmp -s "$work/expected.png" "$work/$1.png" || fail "$1: the picture differs from tarvel's"
    grep -qE "^$photo: [1-9][0-9]* regions$" "$work/$1.out" ||
        fail "$1: unexpected output: $(cat "$work/$1.out")"
}

# The shared consumer's CMake sees no pkg-config package either, as on a machine without the
# image libraries' development files; the static one needs them.
for kind in shared static; do
    static=OFF
    packages=("${only_tarvel[@]}")
    [ "$kind" = shared ] || { static=ON; packages=(env); }
    "${packages[@]}" cmake -S "$source/examples/consumer" -B "$work/cmake-$kind" -DCMAKE_PREFIX_PATH="$prefix" \
        "${toolchain[@]}" -DTARVEL_CONSUMER_STATIC=$static -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_CXX_FLAGS="$own_flags" -DCMAKE_EXE_LINKER_FLAGS="$cxxflags" >/dev/null ||
        fail "find_package(tarvel) failed"
    cmake --build "$work/cmake-$kind" >/dev/null || fail "the consumer does not build through CMake ($kind)"
    check_consumer "cmake-$kind" "$work/cmake-$kind/segment_photo"
done

read -r -a own <<<"$own_flags"
"$cxx" -std=c++17 "${own[@]}" "$source/examples/consumer/main.cpp" "${pc_cflags[@]}" "${pc_libs[@]}" \
    "${extra[@]}" -o "$work/pc-shared" || fail "the consumer does not build through pkg-config"
check_consumer pkg-config-shared "$work/pc-shared"
# A shared build that runs from the private prefix by itself: the library's folder as run path.
"$cxx" -std=c++17 "${own[@]}" "$source/examples/consumer/main.cpp" "${pc_cflags[@]}" "${pc_libs[@]}" \
    "-Wl,-rpath,$pc_libdir" "${extra[@]}" -o "$work/pc-rpath" ||
    fail "the consumer does not build through pkg-config with a run path"
check_consumer pkg-config-rpath "$work/pc-rpath" alone
"$cxx" -std=c++17 "${own[@]}" "$source/examples/consumer/main.cpp" "${pc_cflags[@]}" "${pc_static[@]}" \
    "${extra[@]}" -o "$work/pc-static" ||
    fail "the consumer does not build through pkg-config --static tarvel-static"
check_consumer pkg-config-static "$work/pc-static" alone
if command -v ldd >/dev/null && [ -z "${TARVEL_EMULATOR:-}" ]; then
    ldd "$work/pc-static" | grep -q libtarvel && fail "the static consumer loads libtarvel.so"
    loaded=$(env -u LD_LIBRARY_PATH ldd "$work/pc-rpath" | awk '/libtarvel/ { print $3 }')
    [ "$(realpath "$(dirname "$loaded")")" = "$(realpath "$lib_dir")" ] ||
        fail "the consumer with a run path loads '$loaded', not the prefix's libtarvel.so"
fi

echo "install: program, man page, header and both libraries in place; the consumer builds five ways"
