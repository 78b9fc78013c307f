# shellcheck shell=bash
# Shell functions the whole-process benchmarks share; sourced, not run.

# The wall-clock seconds that /usr/bin/time -v wrote to the file $1.
elapsed_seconds() {
    awk -F': ' '/Elapsed/ {n = split($2, t, ":"); s = 0;
                 for (j = 1; j <= n; j++) s = s * 60 + t[j]; print s}' "$1"
}

# The peak resident KiB that /usr/bin/time -v wrote to the file $1.
peak_kib() {
    awk -F': ' '/Maximum resident/ {print $2}' "$1"
}

# The median of the numbers given as arguments.
median_of() {
    printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}
