#!/usr/bin/env bash
# `cmake --install` puts a working program and its man page under the prefix.
#
# usage: install_test.sh BUILD_DIR [EMULATOR ...]   (a cross build's emulator runs the program)
set -euo pipefail
build=$1
shift

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
"$@" "$prefix/bin/tarvel" 2>/dev/null || status=$?
[ "$status" -eq 1 ] || { echo "installed tarvel without arguments gave status $status, not 1" >&2; exit 1; }
[ -f "$prefix/share/man/man1/tarvel.1" ] || { echo "no man page in $prefix/share/man/man1" >&2; exit 1; }
if command -v man >/dev/null; then
    man -M "$prefix/share/man" -w tarvel >/dev/null || { echo "man does not find the page" >&2; exit 1; }
fi
echo "install: program and man page in place"
