# What the script tests share, for them to source: a scratch folder `work`, removed at exit, and
# `fail MESSAGE`, which reports a failed check and counts it in `failures`; and the helpers of
# the recipes' tables.
# shellcheck shell=bash
work=$(mktemp -d)
# Bind mounts below `work`, unmounted before it goes, so that removing it never reaches through one.
mounts=()
leave_work() {
    local target
    for target in "${mounts[@]}"; do umount "$target"; done
    rm -rf "$work"
}
trap leave_work EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# bind_mount SOURCE TARGET: mounts the folder SOURCE at the folder TARGET too, until exit; where
# that cannot be done (not root, a container without the right), says so and returns 1.
bind_mount() {
    if [ "$(id -u)" -ne 0 ] || ! mount --bind "$1" "$2" 2>/dev/null; then
        echo "skipped: the bind mount of $1 at $2: mount --bind needs root and the right to mount"
        return 1
    fi
    mounts+=("$2")
}

# state DIR: every file below DIR with its checksum, to compare a folder before and after.
state() {
    (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r md5sum)
}

# split_row ROW: a table row "FOLDER|OUTPUT|MESSAGE" or "FOLDER|OUTPUT|ARGUMENTS|MESSAGE" into
# row_folder, row_out, row_arguments (empty when not given) and row_message.
split_row() {
    # shellcheck disable=SC2034  # the fields are for the test that calls this
    IFS='|' read -r row_folder row_out row_arguments row_message <<<"$1"
    if [ -z "$row_message" ]; then
        row_message=$row_arguments
        row_arguments=""
    fi
}
