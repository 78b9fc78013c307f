#!/usr/bin/env bash
# Runs the README's `make demo` and `make test` on a fresh machine: a minimal Debian root with
# only make, CMake, g++ and git, built with debootstrap from this machine's own Debian archive,
# with a clone of COMMIT (default HEAD) in it. Whatever else the two commands need they must
# install themselves, and `make demo` must do without GoogleTest. Needs root and debootstrap.
#
# usage: .ci/fresh_debian.sh [COMMIT]
#
# The root is a new folder under TMPDIR (default /tmp), downloaded afresh every time so that
# nothing cached can hide a missing package; its /proc, /sys and /dev are the machine's, bound
# in. On every exit path the processes left in it are ended, the binds unmounted and the folder
# removed.
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}")

# The mirror of this release's own suite (not its -updates or -security) among the apt sources,
# one-line (sources.list) or deb822 (*.sources).
codename=$(sed -n "s/^VERSION_CODENAME=//p" /etc/os-release)
list_files=() sources_files=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*; do
    case $file in
        *.list) [ ! -f "$file" ] || list_files+=("$file") ;;
        *.sources) [ ! -f "$file" ] || sources_files+=("$file") ;;
    esac
done
mirror=$(
    {
        [ ${#list_files[@]} -eq 0 ] || awk -v suite="$codename" '$1 == "deb" {
            i = 2
            if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
            if ($(i + 1) == suite) print $i }' "${list_files[@]}"
        [ ${#sources_files[@]} -eq 0 ] || awk -v suite="$codename" '
            function paragraph_end() {
                if ((" " types " ") ~ / deb / && enabled != "no" && (" " suites " ") ~ (" " suite " "))
                    print uri
                types = suites = uri = enabled = ""
            }
            FNR == 1 || /^[ \t]*$/ { paragraph_end() }
            $1 == "Types:" { $1 = ""; types = $0 }
            $1 == "Suites:" { $1 = ""; suites = $0 }
            $1 == "URIs:" { uri = $2 }
            $1 == "Enabled:" { enabled = $2 }
            END { paragraph_end() }' "${sources_files[@]}"
    } | sed -n 1p
)
if [ -z "$mirror" ]; then
    echo "tarvel: no apt source of the suite $codename in /etc/apt" >&2
    exit 2
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-fresh-debian.XXXXXX")
# The root directory of a machine: the tests' runs as nobody must be able to reach its files.
chmod 755 "$root"
# Only once nothing is mounted below the root is it removed, and never across into another
# file system: a bind left in place would lead into the machine's own /dev.
cleanup() {
    local pid point
    # A second signal must not end the cleanup half done, with the binds still in place.
    trap '' HUP INT TERM
    for pid in /proc/[0-9]*; do
        [ "$(readlink "$pid/root" 2>/dev/null)" != "$root" ] || kill -KILL "${pid#/proc/}" 2>/dev/null || true
    done
    findmnt --list --noheadings --output TARGET | grep "^$root/" | sort -r | while read -r point; do
        umount --lazy "$point" || true
    done
    if findmnt --list --noheadings --output TARGET | grep -q "^$root/"; then
        echo "tarvel: $root: still mounted, left in place" >&2
        exit 1
    fi
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT
# A signal ends the script through exit, so that the cleanup runs then too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

echo "debootstrap $codename from $mirror into $root"
debootstrap --variant=minbase --include=make,cmake,g++,git "$codename" "$root" "$mirror" \
    >"$root.log" 2>&1 || { cat "$root.log"; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
# As on a machine without a running init: packages do not start their services.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"

git clone --quiet --no-checkout "$PWD" "$root/root/tarvel"
git -C "$root/root/tarvel" checkout --quiet --detach "$commit"

for point in proc sys dev; do
    mount --rbind "/$point" "$root/$point"
    mount --make-rslave "$root/$point"
done

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM=dumb /bin/sh -c "cd /root/tarvel && $1"
}
in_root "make demo"
if in_root "dpkg-query -W -f='\${db:Status-Status}\n' libgtest-dev googletest 2>/dev/null | grep -qx installed"; then
    echo "tarvel: make demo installed GoogleTest, which the program alone does without" >&2
    exit 1
fi
in_root "make test"
