#!/usr/bin/env bash
# Runs every fuzz target of the answer readers for a short while (default
# 20 s each) from its seed corpus. Exits non-zero on the first finding.
#   fuzz/run-briefly.sh [build-dir]     FUZZ_SECONDS=60 fuzz/run-briefly.sh
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="$(realpath -m "${1:-$root/build/fuzz}")"  # absolute: the targets run from a scratch folder
seconds="${FUZZ_SECONDS:-20}"
targets=(jslogin login_poll login_xml push_login synccheck json_answers group_content emoji_markup)

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake --preset fuzz -S "$root" >/dev/null
fi
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for t in "${targets[@]}"; do
    bin="$(find "$build" -type f -name "fuzz_$t" -perm -u+x | head -n 1)"
    [[ -n "$bin" ]] || { echo "fuzz_$t was not built" >&2; exit 1; }
    mkdir -p "$work/$t"
    cp "$here/corpus/$t/"* "$work/$t/" 2>/dev/null || true
    echo "== fuzz_$t for ${seconds} s"
    # New inputs go to the scratch copy; the seeds in the tree stay as they are.
    (cd "$work" && "$bin" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$work/$t" 2>"$work/$t.log") || {
        tail -n 60 "$work/$t.log" >&2
        echo "fuzz_$t found a fault; the input is in the log above" >&2
        exit 1
    }
    grep -E '^stat::number_of_executed_units' "$work/$t.log" || true
done
echo "all fuzz targets ran clean"
