#!/usr/bin/env bash
# The C and C++ files follow .clang-format, as a pinned clang-format (from
# PyPI) formats them: every tracked and new file is checked.
#
#   bash tools/stages/style.sh          # check
#   bash tools/stages/style.sh --fix    # format them in place
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
clang_format_version=$(sed -n 's/^clang-format==//p' "$constraints")
# A misspelt stage name fails the test command and lists the stages.
if refusal=$(bash tools/run_tests.sh no-such-stage 2>&1); then
    echo "tools/run_tests.sh passed with an unknown stage name" >&2
    exit 1
fi
grep -q '^stages: packages cpp-asan' <<<"$refusal" || {
    echo "tools/run_tests.sh did not list the stages for an unknown name: $refusal" >&2
    exit 1
}
python=$(find_test_python)
venv="$out/venv-style"
if ! "$venv/bin/clang-format" --version 2>/dev/null | grep -q "version $clang_format_version"; then
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "clang-format==$clang_format_version"
fi
# The loadable kernel module's C follows the kernel's own style, not ours.
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    '*.cpp' '*.hpp' '*.h' '*.c' '*.cc' ':!tests/real_kernel/*.c')
echo "clang-format $clang_format_version, ${#files[@]} files"
[ ${#files[@]} -gt 0 ] || exit 0
if [ "${1:-}" = --fix ]; then
    "$venv/bin/clang-format" -i "${files[@]}"
    exit 0
fi
"$venv/bin/clang-format" --dry-run --Werror "${files[@]}"
