#!/usr/bin/env bash
# tools/install-packages.sh: what it runs and prints for each state of the machine (nothing
# missing; root; a user with sudo, with a sudo that wants a password, without sudo; apt-get
# failing; a missing arm64 package on a machine without that architecture; no dpkg-query), with
# stand-ins for id, sudo, apt-get and dpkg's architecture commands that record their command
# lines instead of installing anything; and that every package it lists is one the machine's
# archive knows, where the archive's lists are there to ask.
#
# usage: install_packages_test.sh SCRIPT
set -euo pipefail
script=$1

# shellcheck source=tests/script_checks.sh
. "$(dirname "$0")/script_checks.sh"

if ! command -v dpkg-query >/dev/null; then
    echo "skipped: no dpkg-query, not a Debian machine"
    exit 77
fi

# The only commands the script finds: the stand-ins, and the real tools it needs besides them.
stubs=$work/stubs tools=$work/tools
mkdir "$stubs" "$tools"
for tool in bash env awk grep true dpkg-query; do
    ln -s "$(type -P "$tool")" "$tools/$tool"
done
dpkg=$(type -P dpkg)
cat >"$stubs/id" <<'EOF'
#!/bin/sh
echo "$STUB_UID"
EOF
cat >"$stubs/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $* ($DEBIAN_FRONTEND)" >>"$STUB_CALLS"
exit "$STUB_APT_STATUS"
EOF
# A sudo that runs its command, or refuses everything as one that needs a password does
# without a terminal.
cat >"$stubs/sudo" <<'EOF'
#!/bin/sh
echo "sudo $*" >>"$STUB_CALLS"
[ "$STUB_SUDO" = works ] || exit 1
[ "$1" != -n ] || shift
exec "$@"
EOF
cat >"$stubs/dpkg" <<EOF
#!/bin/sh
case \$1 in
    --print-foreign-architectures) [ -z "\$STUB_FOREIGN" ] || echo "\$STUB_FOREIGN" ;;
    --add-architecture) echo "dpkg \$*" >>"\$STUB_CALLS" ;;
    *) exec "$dpkg" "\$@" ;;
esac
EOF
chmod +x "$stubs"/*
cp -a "$stubs" "$work/nosudo"
rm "$work/nosudo/sudo"

# run_script ROW: the script as ROW sets the machine up, "NAME|UID|SUDO|MISSING|APT_STATUS|FOREIGN|ARGUMENTS"
# (SUDO: works, refuses or none); its status in $status, its output in $work/out and
# $work/err, the stand-ins' command lines in $work/calls.
run_script() {
    local row_uid row_sudo row_missing row_apt row_foreign row_arguments path=$stubs:$tools
    IFS='|' read -r row_name row_uid row_sudo row_missing row_apt row_foreign row_arguments <<<"$1"
    [ "$row_sudo" != none ] || path=$work/nosudo:$tools
    : >"$work/calls"
    status=0
    # shellcheck disable=SC2086  # the arguments are words
    env -i PATH="$path" STUB_CALLS="$work/calls" STUB_UID="$row_uid" STUB_SUDO="$row_sudo" \
        STUB_APT_STATUS="$row_apt" STUB_FOREIGN="$row_foreign" TARVEL_ASSUME_MISSING="$row_missing" \
        bash "$script" $row_arguments </dev/null >"$work/out" 2>"$work/err" || status=$?
}

# expect WHAT EXPECTED ACTUAL: the row's WHAT is EXPECTED.
expect() {
    [ "$2" = "$3" ] || fail "$row_name: $1 is"$'\n'"$3"$'\n'"not"$'\n'"$2"
}

# The demo's packages are installed wherever this test runs: its build needed them.
install_line="apt-get update && apt-get install -y --no-install-recommends pkgconf libtiff-dev"
refusal="tarvel: missing Debian packages pkgconf libtiff-dev, not installed"
root_calls="apt-get update (noninteractive)
apt-get install -y --no-install-recommends pkgconf libtiff-dev (noninteractive)"
sudo_calls="sudo -n true
sudo -n env DEBIAN_FRONTEND=noninteractive apt-get update
apt-get update (noninteractive)
sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends pkgconf libtiff-dev
apt-get install -y --no-install-recommends pkgconf libtiff-dev (noninteractive)"
installing="tarvel: installing the missing Debian packages: pkgconf libtiff-dev"

# Each row: the machine, then the status, standard output, standard error and calls expected.
rows=(
    "nothing missing|1000|works||0||demo" 0 "" "" ""
    "root|0|none|libtiff-dev pkgconf|0||demo" 0 "$installing" "" "$root_calls"
    "a user with sudo|1000|works|libtiff-dev pkgconf|0||demo" 0 "$installing" "" "$sudo_calls"
    "a user without sudo|1000|none|libtiff-dev pkgconf|0||demo" 1 "" \
        "$refusal (not root, and no sudo); run as root: $install_line" ""
    "sudo wants a password|1000|refuses|libtiff-dev pkgconf|0||demo" 1 "" \
        "$refusal (not root, and sudo asks for a password without a terminal); run as root: $install_line" \
        "sudo -n true"
    "apt-get fails|0|none|libtiff-dev pkgconf|100||demo" 1 "$installing" \
        "$refusal (apt-get update failed); run as root: $install_line" "apt-get update (noninteractive)"
    "no group|0|none||0||" 2 "" "usage: $script [--list] demo|test|ci" ""
    "an unknown group|0|none||0||--list tests" 2 "" "usage: $script [--list] demo|test|ci" ""
)
for ((i = 0; i < ${#rows[@]}; i += 5)); do
    run_script "${rows[i]}"
    expect "the status" "${rows[i + 1]}" "$status"
    expect "the output" "${rows[i + 2]}" "$(cat "$work/out")"
    expect "the message" "${rows[i + 3]}" "$(cat "$work/err")"
    expect "the calls" "${rows[i + 4]}" "$(cat "$work/calls")"
done

# An arm64 package on a machine that has no arm64 yet: the architecture is added before the
# update, and the command for root adds it too. The rest of the ci group may be missing here.
run_script "arm64 added as root|0|none|libpng-dev:arm64|0||ci"
expect "the status" 0 "$status"
grep -qx "dpkg --add-architecture arm64" <(head -n 1 "$work/calls") ||
    fail "$row_name: the first call is not dpkg --add-architecture arm64: $(cat "$work/calls")"
grep -q "^apt-get install -y --no-install-recommends .*libpng-dev:arm64" "$work/calls" ||
    fail "$row_name: libpng-dev:arm64 is not installed: $(cat "$work/calls")"
run_script "arm64 for a user|1000|none|libpng-dev:arm64|0||ci"
expect "the status" 1 "$status"
grep -q "; run as root: dpkg --add-architecture arm64 && apt-get update && apt-get install -y --no-install-recommends .*libpng-dev:arm64" "$work/err" ||
    fail "$row_name: the command for root does not add arm64: $(cat "$work/err")"
run_script "arm64 known|0|none|libpng-dev:arm64|0|arm64|ci"
expect "the status" 0 "$status"
grep -q "^dpkg --add-architecture" "$work/calls" &&
    fail "$row_name: arm64 is added again: $(cat "$work/calls")"

# Without dpkg-query nothing is checked or installed, and one line says so.
rm "$tools/dpkg-query"
run_script "no dpkg-query|0|none|libtiff-dev|0||demo"
expect "the status" 0 "$status"
expect "the calls" "" "$(cat "$work/calls")"
if [ "$(wc -l <"$work/err")" -ne 1 ] || ! grep -q "^tarvel: no dpkg-query, so this is not Debian" "$work/err"; then
    fail "$row_name: not one line saying so: $(cat "$work/err")"
fi

# Every package of every group is one the archive knows: a misspelt name would only show on a
# machine that lacks it. Names of an architecture dpkg does not know yet are left out.
if [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages' -print -quit 2>/dev/null)" ]; then
    foreign=$(dpkg --print-foreign-architectures)
    while read -r package; do
        case $package in
            *:*) grep -qx "${package#*:}" <<<"$foreign" || continue ;;
        esac
        apt-cache show --no-all-versions "$package" >/dev/null 2>&1 ||
            fail "the archive does not know $package"
    done < <(bash "$script" --list ci)
fi

[ "$failures" -eq 0 ] || exit 1
echo "install-packages.sh: every case as expected"
