#!/bin/bash
# No include cycle between the folders of the tree.
#
# usage: include_layers_test.sh ROOT          checks the C++ sources below ROOT
#        include_layers_test.sh --self-test   checks that cycles in scratch trees are found
#
# Every #include "folder/..." of a .cpp or .h file is an edge from the file's folder to the
# included one: the top-level folder, except below engine/, where engine/ itself (what the engines
# share) and each engine's folder are apart, so that the shared parts never reach into an engine.
# "tarvel/..." is include/. The folders must form no cycle: what each builds on is below it.
set -euo pipefail

# layer_edges ROOT: "FROM TO FILE INCLUDE" for each include that crosses a folder.
layer_edges() {
    local root=$1 folder folders=()
    for folder in "$root"/*/; do
        folder=${folder%/}
        folder=${folder##*/}
        [[ $folder == build* ]] || folders+=("$folder")
    done
    (cd "$root" && grep -rH --include='*.cpp' --include='*.h' \
        -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' -- "${folders[@]}") |
        awk '
            function layer(path,   parts, count) {
                count = split(path, parts, "/")
                if (parts[1] == "engine" && count > 2) return "engine/" parts[2]
                return parts[1]
            }
            {
                file = substr($0, 1, index($0, ":") - 1)
                match($0, /"[^"]*"/)
                included = substr($0, RSTART + 1, RLENGTH - 2)
                if (included ~ /^tarvel\//) included = "include/" included
                from = layer(file)
                to = layer(included)
                if (from != to) print from, to, file, included
            }'
}

# check_tree ROOT: says which folders form a cycle, with the includes between them, and fails;
# silent when there is none.
check_tree() {
    local edges loop
    edges=$(layer_edges "$1")
    if loop=$(cut -d' ' -f1,2 <<<"$edges" | sort -u | tsort 2>&1 >/dev/null); then
        return 0
    fi
    loop=$(sed -n 's/^tsort: \([^ :]*\)$/\1/p' <<<"$loop" | sort -u)
    echo "include cycle between the folders: $(tr '\n' ' ' <<<"$loop")" >&2
    awk -v loop="$loop" '
        BEGIN { split(loop, names, "\n"); for (i in names) inside[names[i]] = 1 }
        ($1 in inside) && ($2 in inside) { print "  " $3 " includes " $4 }' <<<"$edges" >&2
    return 1
}

# The self-test: scratch trees, each a row "cycle|..." or "none|..." followed by its files as
# FILE>INCLUDE pairs, and whether check_tree must find a cycle.
self_test() {
    local cases=(
        # two folders including each other, directly
        "cycle|a/x.cpp>b/y.h|b/y.h>a/z.h"
        # three folders through each other, written the ways an include may be spaced
        "cycle|a/x.h>b/y.h|b/y.h>  #  include \"c/z.h\"|c/z.cpp>a/x.h"
        # the shared engine parts reaching into an engine's folder that builds on them
        "cycle|engine/shared.h>engine/whole/run.h|engine/whole/run.cpp>engine/shared.h"
        # the public header counts as include/
        "cycle|include/tarvel/tarvel.h>api/engine.h|api/engine.h>tarvel/tarvel.h"
        # layers that build on each other in one direction only
        "none|engine/tiled/t.h>engine/shared.h|engine/whole/w.cpp>engine/tiled/t.h|graph/g.h>engine/shared.h|engine/whole/w.h>graph/g.h"
        # includes within a folder, of a folder's own file and without a folder
        "none|a/x.cpp>a/x.h|a/x.h>y.h|b/y.h>a/x.h|engine/e.cpp>engine/e.h"
        # a build folder inside the tree is not the tree's
        "none|a/x.h>b/y.h|build-debug/b/y.h>a/x.h"
    )
    local failures=0 row expected found tree pair file line fields
    for row in "${cases[@]}"; do
        tree=$(mktemp -d)
        IFS='|' read -r -a fields <<<"$row"
        expected=${fields[0]}
        for pair in "${fields[@]:1}"; do
            file=${pair%%>*}
            line=${pair#*>}
            [[ $line == *include* ]] || line="#include \"$line\""
            mkdir -p "$tree/$(dirname "$file")"
            echo "$line" >>"$tree/$file"
        done
        if check_tree "$tree" 2>/dev/null; then found=none; else found=cycle; fi
        if [ "$found" != "$expected" ]; then
            echo "FAIL: expected $expected, found $found: $row" >&2
            failures=$((failures + 1))
        fi
        rm -rf "$tree"
    done
    return "$((failures > 0))"
}

case "${1:-}" in
    --self-test) self_test ;;
    "") echo "usage: include_layers_test.sh ROOT | --self-test" >&2; exit 1 ;;
    *) check_tree "$1" ;;
esac
