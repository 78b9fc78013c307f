#!/usr/bin/env bash
# The pictures of the README and docs/parameters.md show what the program makes today: remade
# into a scratch folder, every picture holds the same pixels as the committed one.
#
# usage: pictures_test.sh TARVEL DOCS_DIR
set -euo pipefail
tarvel=$1
docs=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$docs/make_pictures.sh" "$tarvel" "$work" >/dev/null

stale=0
for committed in "$docs"/*.png; do
    name=$(basename "$committed")
    if ! cmp -s <(pngtopnm "$committed") <(pngtopnm "$work/$name"); then
        echo "docs/$name differs from the program's output; run make pictures" >&2
        stale=1
    fi
done
[ "$stale" -eq 0 ] && echo "pictures: all current"
