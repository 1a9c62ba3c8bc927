#!/usr/bin/env bash
# Every fuzz target of tests/fuzz under libFuzzer with AddressSanitizer and
# UBSan, for a bounded time each, side by side (as many at once as the
# machine has cores). A crash, a hang (one input over 10 s), a leak or a
# sanitizer report fails the stage; the input that caused it is kept in
# build-tests/fuzz-findings/. New inputs go to a scratch folder, never into
# the committed corpus. The Python camera_info reader (kelvora.geometry) has
# a fuzzer of its own, tests/fuzz/fuzz_camera_info.py, run beside them.
#
#   bash tools/stages/fuzz.sh                               # about 25 s each
#   KELVORA_FUZZ_SECONDS=1800 bash tools/stages/fuzz.sh     # a longer run
#   KELVORA_FUZZ_TARGETS="csi_converters" bash tools/stages/fuzz.sh
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
ensure_apt_packages clang libfuzzer-14-dev python3-numpy python3-yaml
# 25 s a target where the targets run side by side on many cores, 10 s on a
# machine of few, where they queue for the cores.
default_seconds=25
[ "$(nproc 2>/dev/null || echo 2)" -ge 8 ] || default_seconds=10
seconds=${KELVORA_FUZZ_SECONDS:-$default_seconds}
build="$out/fuzz"
cmake --preset fuzz -B "$build"
cmake --build "$build" -j "$jobs" --target kelvora_fuzz

# The targets as tests/fuzz/CMakeLists.txt lists them, one a line.
targets=${KELVORA_FUZZ_TARGETS:-$(sed -n '/^set(KELVORA_FUZZ_TARGETS/,/)/{/^set(/d;s/[ )]//g;/^$/d;p}' \
    tests/fuzz/CMakeLists.txt)}
findings="$out/fuzz-findings"
scratch="$out/fuzz-scratch"
rm -rf "$scratch"
mkdir -p "$findings" "$scratch"
slots=$(nproc 2>/dev/null || echo 2)
step "fuzzing for ${seconds}s each: ${targets//$'\n'/ }"
declare -A pid_target=()
failed=()
finish_one() {  # pid rc
    local name=${pid_target[$1]}
    unset "pid_target[$1]"
    if [ "$2" -ne 0 ]; then
        failed+=("$name")
        echo "---- $name FAILED (exit $2):"
        tail -n 60 "$scratch/$name.log"
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$scratch/$name.log" |
        sed "s/^/$name: /" || true
    grep -E '^#[0-9]+.*DONE' "$scratch/$name.log" | tail -n 1 | sed "s/^/$name: /" || true
    grep -E '^camera_info: ' "$scratch/$name.log" || true
}
python_targets=
if [ -z "${KELVORA_FUZZ_TARGETS:-}" ] || [[ " $KELVORA_FUZZ_TARGETS " == *" camera_info "* ]]; then
    python_targets=camera_info
fi
targets=$(for t in $targets; do [ "$t" = camera_info ] || echo "$t"; done)
if [ -n "$python_targets" ]; then
    /usr/bin/python3 tests/fuzz/fuzz_camera_info.py "$seconds" "$findings" \
        >"$scratch/camera_info.log" 2>&1 &
    pid_target[$!]=camera_info
fi
for name in $targets; do
    while [ ${#pid_target[@]} -ge "$slots" ]; do
        wait -n -p done_pid "${!pid_target[@]}" && rc=0 || rc=$?
        finish_one "$done_pid" "$rc"
    done
    mkdir -p "$scratch/$name"
    "$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/$name-" \
        "$scratch/$name" "tests/fuzz/corpus/$name" >"$scratch/$name.log" 2>&1 &
    pid_target[$!]=$name
done
while [ ${#pid_target[@]} -gt 0 ]; do
    wait -n -p done_pid "${!pid_target[@]}" && rc=0 || rc=$?
    finish_one "$done_pid" "$rc"
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found problems in: ${failed[*]} (inputs in $findings)" >&2
    exit 1
fi
echo "no findings"
