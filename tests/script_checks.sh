# What the script tests share, for them to source: a scratch folder `work`, removed at exit, and
# `fail MESSAGE`, which reports a failed check and counts it in `failures`.
# shellcheck shell=bash
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
