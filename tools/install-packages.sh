#!/usr/bin/env bash
# Installs the Debian packages a build needs that this machine lacks. This is the one list of
# them: make, .ci/run and the documents all take it from here.
#
# usage: tools/install-packages.sh [--list] demo|test|ci
#   demo  what `make demo` needs: the compiler, CMake, pkg-config and the image libraries
#   test  the demo's packages and what `make test` adds
#   ci    the test's packages and what .ci/run adds
#   --list  prints the group's packages, one a line, and checks nothing
#
# Every package is checked with one dpkg-query; when none is missing, nothing else is run and
# nothing is printed. Otherwise the script says what it installs and runs apt-get update and
# apt-get install -y --no-install-recommends: directly as root, through sudo for another user
# (sudo -n, which never asks for a password, when standard input is not a terminal). Where it
# cannot install (no apt-get, not root and no sudo, sudo refused, apt-get failed) it prints one
# line with the command to run as root and exits 1. A machine without dpkg-query is not Debian:
# nothing is checked there, and one line says so.
#
# Environment: TARVEL_ASSUME_MISSING, package names taken as missing whatever dpkg says, to try
# the install and the refusal on a machine that has everything.
#
# Exit status: 0 when every package is installed, 1 when some could not be, 2 for a usage error.
set -euo pipefail

# The program alone: make demo.
demo_packages=(make g++ cmake pkgconf libpng-dev zlib1g-dev libjpeg62-turbo-dev libtiff-dev)
# The tests: GoogleTest; valgrind; the manual's check (groff) and the README pictures' (netpbm);
# the Python module, its tests and both ways of installing it; the folder and cluster recipes
# and theirs (GNU parallel, rsync, Dask); setpriv, which runs the read-only-folder rows of the
# output tests as nobody; GDAL and Zarr for raster sources and chunked label maps.
test_packages=(libgtest-dev googletest valgrind groff-base netpbm
    python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-venv
    python3-setuptools python3-wheel python3-dask python3-distributed parallel rsync util-linux
    libgdal-dev gdal-bin python3-gdal python3-zarr)
# CI: clang with its libFuzzer runtime and OpenMP library for the clang, ThreadSanitizer and
# fuzz builds; clang-tidy and shellcheck; the aarch64 cross build's compiler, emulator and the
# target's libraries from Debian's arm64 multiarch packages; debootstrap for the fresh-machine
# step.
ci_packages=(clang libclang-rt-14-dev libomp-14-dev clang-tidy shellcheck
    g++-aarch64-linux-gnu qemu-user
    libgtest-dev:arm64 libpng-dev:arm64 libjpeg62-turbo-dev:arm64 libtiff-dev:arm64
    debootstrap)

usage() {
    echo "usage: $0 [--list] demo|test|ci" >&2
    exit 2
}
list=no
if [ "${1:-}" = --list ]; then
    list=yes
    shift
fi
[ $# -eq 1 ] || usage
case $1 in
    demo) wanted=("${demo_packages[@]}") ;;
    test) wanted=("${demo_packages[@]}" "${test_packages[@]}") ;;
    ci) wanted=("${demo_packages[@]}" "${test_packages[@]}" "${ci_packages[@]}") ;;
    *) usage ;;
esac
if [ $list = yes ]; then
    printf '%s\n' "${wanted[@]}"
    exit 0
fi

if ! command -v dpkg-query >/dev/null; then
    echo "tarvel: no dpkg-query, so this is not Debian and its packages are not checked;" \
        "the build needs the equivalents of: ${wanted[*]}" >&2
    exit 0
fi

# Sets missing to the wanted packages that are not installed. A name without an architecture
# stands for the machine's own one (or a package for every architecture); one with :ARCH for
# that architecture only.
find_missing() {
    local native line
    native=$(dpkg --print-architecture)
    local -A installed=()
    while read -r line; do
        installed[$line]=1
    done < <(dpkg-query -W -f='${db:Status-Status} ${Package} ${Architecture}\n' "${wanted[@]}" \
        2>/dev/null | awk -v native="$native" '$1 == "installed" {
            print $2 ":" $3; if ($3 == native || $3 == "all") print $2 }')
    for line in ${TARVEL_ASSUME_MISSING:-}; do
        unset "installed[$line]"
    done
    missing=()
    for line in "${wanted[@]}"; do
        [ -n "${installed[$line]:-}" ] || missing+=("$line")
    done
}
find_missing
[ ${#missing[@]} -gt 0 ] || exit 0

# The architectures the missing packages need that dpkg does not know yet.
new_architectures=()
for package in "${missing[@]}"; do
    case $package in
        *:*) architecture=${package#*:}
             dpkg --print-foreign-architectures | grep -qx "$architecture" ||
                 [[ " ${new_architectures[*]} " == *" $architecture "* ]] ||
                 new_architectures+=("$architecture") ;;
    esac
done

# The command for a user to run as root, on one line.
root_command=""
for architecture in "${new_architectures[@]}"; do
    root_command+="dpkg --add-architecture $architecture && "
done
root_command+="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"

cannot_install() {
    echo "tarvel: missing Debian packages ${missing[*]}, not installed ($1); run as root: $root_command" >&2
    exit 1
}

command -v apt-get >/dev/null || cannot_install "no apt-get"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || cannot_install "not root, and no sudo"
    as_root=(sudo)
    if [ ! -t 0 ]; then
        as_root=(sudo -n)
        sudo -n true 2>/dev/null || cannot_install "not root, and sudo asks for a password without a terminal"
    fi
fi
echo "tarvel: installing the missing Debian packages: ${missing[*]}"
run_as_root() {
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "$@"
}
for architecture in "${new_architectures[@]}"; do
    run_as_root dpkg --add-architecture "$architecture" || cannot_install "dpkg --add-architecture failed"
done
run_as_root apt-get update || cannot_install "apt-get update failed"
run_as_root apt-get install -y --no-install-recommends "${missing[@]}" || cannot_install "apt-get install failed"
