#!/usr/bin/env bash
# From a fresh clone to a depth image in one command: installs what is
# missing (a C++ compiler, the venv and headers of the system's Python),
# builds the camera library and its Python module into .venv with
# `pip install .`, streams from the virtual camera and writes a colour-mapped
# depth image, printing the frame rate and the per-frame latency. The board
# is checked before anything is built, and a second run builds nothing when
# no source changed (only what changed when one did).
#
#   bash tools/quickstart.sh
#   KELVORA_VIRTUAL_CAMERA=jetson,depth=800 bash tools/quickstart.sh
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
board="${KELVORA_VIRTUAL_CAMERA:-raspberry-pi-5}"
out_dir="${KELVORA_QUICKSTART_OUT:-quickstart}"
venv=.venv

say() { printf '\n==> %s\n' "$*"; }
die() { printf 'quickstart: %s\n' "$*" >&2; exit 1; }

# --- the board, before anything is built ---------------------------------------
# The names come from the virtual board's own tables, so they cannot drift;
# the values are the library's to check once it is built.
# shellcheck source=tools/lib/virtual_boards.sh
. tools/lib/virtual_boards.sh
mapfile -t boards < <(virtual_board_names)
mapfile -t keys < <(virtual_option_keys)
one_of() { local word=$1 name; shift; for name in "$@"; do [ "$name" = "$word" ] && return 0; done; return 1; }
listed() { local IFS=, all; all="$*"; echo "${all//,/, }"; }
IFS=, read -r -a board_items <<<"$board"
one_of "${board_items[0]// /}" "${boards[@]}" ||
    die "unknown board '${board_items[0]}' in KELVORA_VIRTUAL_CAMERA=$board (expected $(listed "${boards[@]}"))"
for item in "${board_items[@]:1}"; do
    key=${item%%=*}
    key=${key// /}
    if [[ $item != *=* ]] || ! one_of "$key" "${keys[@]}"; then
        die "'$item' in KELVORA_VIRTUAL_CAMERA=$board is not key=value with a key of $(listed "${keys[@]}")"
    fi
done

apt_updated=
apt_install() {
    command -v apt-get >/dev/null || die "cannot install $* (no apt-get); install it and run again"
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    if [ -z "$apt_updated" ]; then
        say "Updating the package lists"
        $sudo apt-get update -qq
        apt_updated=1
    fi
    say "Installing $*"
    # A fresh machine often runs its automatic updates at first boot: wait
    # for their lock instead of failing.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
        "$@" >/dev/null
}

# The Python is chosen as the test command chooses it: $PYTHON, python3.12,
# a pyenv 3.12, then the system's python3 (3.10 or newer).
# shellcheck source=tools/lib/python.sh
. tools/lib/python.sh

# --- tools -------------------------------------------------------------------
command -v g++ >/dev/null || apt_install g++
command -v python3 >/dev/null || [ -n "${PYTHON:-}" ] || apt_install python3
python="$(find_python)" || die "Python 3.10 or newer is needed; install it (or set PYTHON) and run again"
say "Using $python ($("$python" -V 2>&1))"
packages="$(python_missing_packages "$python")" || die "$python cannot build the module"
# Word splitting is wanted: one package name per word.
# shellcheck disable=SC2086
[ -z "$packages" ] || apt_install $packages

# --- build -------------------------------------------------------------------
# A .venv of another interpreter (an earlier run's, or the user's) is replaced.
interpreter() { "$1" -c 'import sys; print(sys.base_prefix, sys.version)' 2>/dev/null; }
if [ -x "$venv/bin/python" ] && [ "$(interpreter "$venv/bin/python")" != "$(interpreter "$python")" ]; then
    say "Replacing $venv (made with another Python)"
    rm -rf "$venv"
fi
if [ ! -x "$venv/bin/python" ]; then
    say "Creating $venv"
    "$python" -m venv "$venv"
fi
# What the wheel is built from; the same fingerprint as the last build's means
# there is nothing to build. The C++ build folder is kept between builds
# (pyproject.toml), so a change rebuilds only what depends on it.
fingerprint() {
    find CMakeLists.txt pyproject.toml VERSION README.md cmake include src python virtual \
        -type f ! -path '*/__pycache__/*' ! -name '*.pyc' -print0 2>/dev/null |
        LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}
stamp="$venv/.kelvora-build"
sources=$(fingerprint)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sources" ] &&
    "$venv/bin/python" -c 'import KelvoraDepthCamera, kelvora, matplotlib' 2>/dev/null; then
    say "The camera library and the Python module are up to date"
else
    say "Building the camera library, the Python module and its viewer (pip install '.[view]'; a minute or two the first time)"
    rm -f "$stamp"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check ".[view]"
    echo "$sources" >"$stamp"
fi

# --- a depth image -------------------------------------------------------------
say "Streaming from the virtual camera ($board)"
"$venv/bin/python" examples/preview.py --virtual "$board" --headless --frames 90 --out "$out_dir"

say "Done. Look at $out_dir/view.png; next:"
cat <<EOF_NEXT
    source $venv/bin/activate
    kelvora doctor --virtual $board
    kelvora view --virtual $board                        # a window with a display, else view.png
    pip install '.[all]'; kelvora record --virtual $board -o take.mcap --duration 5
    python examples/point_cloud.py --virtual $board --fov 70
  On a board with a camera, drop --virtual (add --connect usb or --index N as needed).
EOF_NEXT
