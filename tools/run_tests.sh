#!/usr/bin/env bash
# Runs every test of the project on a fresh Debian machine. Each stage is a
# script in tools/stages/ that also runs on its own; this command installs
# what the stages need, runs the independent stages side by side (as many as
# the machine's cores allow), then the benchmark alone, and prints each
# stage's log as it ends and every stage's time at the close. Any failing
# test or sanitizer report makes the command fail.
#
#   bash tools/run_tests.sh              # every stage
#   bash tools/run_tests.sh cpp-asan     # the named stages only
#
# KELVORA_PARALLEL_STAGES sets how many stages run at once, KELVORA_JOBS the
# compile jobs of each.
set -uo pipefail

# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/lib/common.sh"
cd "$root" || exit 1

# Stages that run side by side, after the packages.
parallel_stages=(cpp-asan cpp-tsan cpp-arm64 cpp-armhf install python python-system python-versions
                 fresh-machine atan-polynomial wheel-x86_64 wheel-aarch64 real-kernel fuzz python-asan
                 tools ros2 style)
# Stages that run alone at the end (timing figures).
exclusive_stages=(bench)

if [ $# -gt 0 ]; then
    # A misspelt stage must fail the command, not pass it by running nothing.
    known=" packages ${parallel_stages[*]} ${exclusive_stages[*]} "
    unknown=()
    for s in "$@"; do [[ $known == *" $s "* ]] || unknown+=("$s"); done
    if [ ${#unknown[@]} -gt 0 ]; then
        echo "unknown stage: ${unknown[*]}" >&2
        echo "stages:${known% }" >&2
        exit 2
    fi
    requested=" $* "
    filter() { local s; for s in "$@"; do [[ $requested == *" $s "* ]] && echo "$s"; done; }
    mapfile -t parallel_stages < <(filter "${parallel_stages[@]}")
    mapfile -t exclusive_stages < <(filter "${exclusive_stages[@]}")
fi

cores=$(nproc 2>/dev/null || echo 2)
slots=${KELVORA_PARALLEL_STAGES:-$(( cores / 4 ))}
[ "$slots" -ge 1 ] || slots=1
[ "$slots" -le 4 ] || slots=4
export KELVORA_JOBS=${KELVORA_JOBS:-$(( cores * 2 / slots > 2 ? cores * 2 / slots : 2 ))}
logs="$out/logs"
mkdir -p "$logs"
declare -A started=() seconds=() status=()
failed=()

finish() {  # name rc
    local name=$1 rc=$2
    seconds[$name]=$(( $(date +%s) - started[$name] ))
    if [ "$rc" -eq 0 ]; then status[$name]=passed; else status[$name]=FAILED; failed+=("$name"); fi
    printf '\n==== %s: %s in %ss\n' "$name" "${status[$name]:-not run}" "${seconds[$name]:-}"
    cat "$logs/$name.log"
}

run_alone() {
    local name=$1
    started[$name]=$(date +%s)
    bash "tools/stages/$name.sh" >"$logs/$name.log" 2>&1
    finish "$name" $?
}

run_alone packages
if [ "${status[packages]}" != passed ]; then
    echo "the packages could not be installed" >&2
    exit 1
fi

printf '\n==== running %s (%d at once, %s compile jobs each)\n' \
    "${parallel_stages[*]}" "$slots" "$KELVORA_JOBS"
declare -A pid_stage=()
queue=("${parallel_stages[@]}")
while [ ${#queue[@]} -gt 0 ] || [ ${#pid_stage[@]} -gt 0 ]; do
    while [ ${#queue[@]} -gt 0 ] && [ ${#pid_stage[@]} -lt "$slots" ]; do
        name=${queue[0]}
        queue=("${queue[@]:1}")
        started[$name]=$(date +%s)
        bash "tools/stages/$name.sh" >"$logs/$name.log" 2>&1 &
        pid_stage[$!]=$name
    done
    wait -n -p done_pid "${!pid_stage[@]}"
    rc=$?
    finish "${pid_stage[$done_pid]}" "$rc"
    unset "pid_stage[$done_pid]"
done

for name in "${exclusive_stages[@]}"; do
    run_alone "$name"
done

printf '\n==== stage times\n'
for name in packages "${parallel_stages[@]}" "${exclusive_stages[@]}"; do
    printf '  %-16s %-7s %5ss\n' "$name" "${status[$name]:-not run}" "${seconds[$name]:-}"
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
echo "every stage passed"
