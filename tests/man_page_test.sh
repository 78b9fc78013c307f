#!/usr/bin/env bash
# The man page formats without a single warning, with groff and, when present, with man.
#
# usage: man_page_test.sh PAGE
set -euo pipefail
page=$1

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if command -v man >/dev/null; then
    warnings+=$'\n'$(MANWIDTH=80 man --warnings=all -l "$page" 2>&1 >/dev/null)
fi
if [ -n "${warnings//$'\n'/}" ]; then
    echo "$page: formatting warnings:" >&2
    echo "$warnings" >&2
    exit 1
fi
echo "$page: formats cleanly"
