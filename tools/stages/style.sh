#!/usr/bin/env bash
# The C and C++ files follow .clang-format, as a pinned clang-format (from
# PyPI) formats them. Only files changed since tools/style-base are checked:
# the tree before it was not all formatted by this version, and reformatting
# files that others are editing would only make conflicts. Moving the base
# forward (after formatting the tree in one commit) widens the check.
#
#   bash tools/stages/style.sh          # check
#   bash tools/stages/style.sh --fix    # format the changed files in place
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
clang_format_version=17.0.6
python=$(find_test_python)
venv="$out/venv-style"
if ! "$venv/bin/clang-format" --version 2>/dev/null | grep -q "version $clang_format_version"; then
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "clang-format==$clang_format_version"
fi
base=$(cat tools/style-base)
git cat-file -e "$base^{commit}" 2>/dev/null || {
    echo "the style base $base is not in this clone's history (a shallow clone?)" >&2
    exit 1
}
# Changed since the base, committed or not; the loadable kernel module's C
# follows the kernel's own style, not ours.
mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- \
    '*.cpp' '*.hpp' '*.h' '*.c' '*.cc' ':!tests/real_kernel/*.c')
mapfile -t -O "${#files[@]}" files < <(git ls-files --others --exclude-standard -- \
    '*.cpp' '*.hpp' '*.h' '*.c' '*.cc' ':!tests/real_kernel/*.c')
echo "clang-format $clang_format_version, ${#files[@]} files changed since ${base:0:12}"
[ ${#files[@]} -gt 0 ] || exit 0
if [ "${1:-}" = --fix ]; then
    "$venv/bin/clang-format" -i "${files[@]}"
    exit 0
fi
"$venv/bin/clang-format" --dry-run --Werror "${files[@]}"
