#!/usr/bin/env bash
# The two ways to install the module: `cmake --install` into a prefix, where the interpreter
# finds the package (the user base, as for ~/.local, with no PYTHONPATH; any other prefix with
# PYTHONPATH); and pip into a virtual environment that sees the system's packages, from a copy of
# the source tree, with no network.
#
# usage: install_test.sh PYTHON SOURCE_DIR BUILD_DIR
set -euo pipefail
python=$1
source_dir=$2
build=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rose=$source_dir/examples/rose_70x46.ppm
# Segments the rose with the tarvel the given python imports and prints where that tarvel is.
probe="import sys, tarvel; labels = tarvel.segment(tarvel.read(sys.argv[1])); print(tarvel.__file__, labels.max() + 1)"
expected=$(PYTHONPATH=$build/python "$python" -c "$probe" "$rose" | cut -d' ' -f2)

fail() { echo "install: $*" >&2; exit 1; }

# The README's `cmake --install build --prefix ~/.local`: the user base, here a fresh one
# through PYTHONUSERBASE, which a fresh interpreter then imports from with no PYTHONPATH.
user=$scratch/user
PYTHONUSERBASE=$user cmake --install "$build" --prefix "$user" >/dev/null
read -r where regions < <(cd "$scratch" && env -u PYTHONPATH PYTHONUSERBASE="$user" "$python" -c "$probe" "$rose")
[[ $where == "$user/lib/python3"*"/site-packages/tarvel/"* ]] ||
    fail "python imported $where, not the package installed for the user in $user"
[ "$regions" = "$expected" ] || fail "the user's installed module found $regions regions, not $expected"
echo "install: cmake --install --prefix USERBASE put the package where python imports it"

# A prefix the interpreter does not search: the scheme's folder, for PYTHONPATH to name.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
site=$(cd "$prefix" && find . -path '*/tarvel/__init__.py' | sed 's|^\./||; s|/tarvel/__init__.py$||')
case $site in
    lib/python3*/site-packages) ;;
    *) fail "the package went to '$site' under the prefix" ;;
esac
for file in __init__.py __init__.pyi py.typed; do
    [ -f "$prefix/$site/tarvel/$file" ] || fail "no tarvel/$file under $prefix/$site"
done
read -r where regions < <(cd "$scratch" && PYTHONPATH=$prefix/$site "$python" -c "$probe" "$rose")
[[ $where == "$prefix/$site/tarvel/"* ]] || fail "python imported $where, not the installed package"
[ "$regions" = "$expected" ] || fail "the installed module found $regions regions, not $expected"
echo "install: cmake --install put the package in $site"

# Where the interpreter looks under the system's prefixes, as it says itself.
for system in /usr/local /usr; do
    folder=$("$python" "$source_dir/python/cmake/site_folder.py" "$system")
    "$python" -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "$system/$folder" ||
        fail "the package would go to $system/$folder, which python does not search"
done

# pip builds in the tree it is given, so it gets a copy.
mkdir "$scratch/source"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$scratch/source" -xf -
"$python" -m venv --system-site-packages "$scratch/venv"
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4} \
    "$scratch/venv/bin/pip" install --quiet --no-index --no-build-isolation "$scratch/source" \
    >"$scratch/pip.log" 2>&1 || { cat "$scratch/pip.log" >&2; fail "pip install failed"; }
read -r where regions < <(cd "$scratch" && "$scratch/venv/bin/python" -c "$probe" "$rose")
[[ $where == "$scratch/venv/"* ]] || fail "the virtual environment imported $where"
[ "$regions" = "$expected" ] || fail "the pip-installed module found $regions regions, not $expected"
echo "install: pip installed the package into a virtual environment"
