#!/usr/bin/env bash
# The README's quick start as a new user runs it: a fresh clone of this
# commit, a clean PATH and HOME, and pyenv hidden (an empty tmpfs over its
# folder, in a mount namespace of this stage's own), so only the system's
# Python can be found. The quick start must install what it lacks through
# apt and write the depth image. The Python the test command chooses there
# must be the same system one.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
sudo=
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "needs root or sudo (a mount namespace)" >&2; exit 1; }
    sudo=sudo
fi
fresh="$out/fresh-machine"
rm -rf "$fresh"
mkdir -p "$fresh/home"
git clone -q --no-hardlinks "$root" "$fresh/clone"
git -C "$fresh/clone" log -1 --format='clone of %h %s'

# Folders that may hold a pyenv, hidden each under its own empty tmpfs.
hide=()
for dir in "${PYENV_ROOT:-}" "${HOME:-}/.pyenv" /root/.pyenv; do
    [ -n "$dir" ] && [ -d "$dir" ] && hide+=("$(cd "$dir" && pwd -P)")
done
# The machine's network settings for pip and apt pass through; nothing that
# chooses a Python does.
keep=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$fresh/home" LANG=C.UTF-8
      CMAKE_BUILD_PARALLEL_LEVEL="$jobs")
while IFS='=' read -r name value; do
    keep+=("$name=$value")
done < <(env | grep -E '^(PIP_(CERT|DEFAULT_TIMEOUT|INDEX_URL|EXTRA_INDEX_URL|TRUSTED_HOST)|https?_proxy|HTTPS?_PROXY|no_proxy|NO_PROXY)=' || true)

$sudo unshare -m --propagation private bash -s "$fresh/clone" "${hide[@]}" <<SCRIPT
set -euo pipefail
clone=\$1; shift
for dir in "\$@"; do mount -t tmpfs -o size=1m,mode=0755 kelvora-no-pyenv "\$dir"; done
cd "\$clone"
run() { env -i ${keep[*]@Q} "\$@"; }
echo "-- python3.12 on the clean path: \$(run bash -c 'command -v python3.12 || echo none')"
chosen=\$(run bash -c '. tools/lib/python.sh; find_python')
echo "-- the test command's Python: \$chosen"
[ "\$chosen" = /usr/bin/python3 ] || { echo "expected the system's /usr/bin/python3" >&2; exit 1; }
run bash tools/quickstart.sh
test -s quickstart/view.png
echo "-- quickstart/view.png: \$(stat -c %s quickstart/view.png) bytes"
# A second run with no source changed builds nothing.
started=\$(date +%s%N)
run bash tools/quickstart.sh >again.log
grep -q "up to date" again.log || { cat again.log; echo "the second run built again" >&2; exit 1; }
echo "-- a second run: \$(( (\$(date +%s%N) - started) / 1000000 )) ms"
SCRIPT
