#!/usr/bin/env bash
# From a fresh clone to a depth image in one command: installs what is
# missing (a C++ compiler, Python 3.12's venv and headers), builds the camera
# library and its Python module into .venv with `pip install .`, streams from
# the virtual camera and writes a colour-mapped depth image, printing the
# frame rate and the per-frame latency.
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
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}

# Prints the interpreter's own path when it is a working Python 3.12.
real_python312() {
    "$1" -c 'import sys; assert sys.version_info[:2] == (3, 12); print(sys.executable)' \
        2>/dev/null
}

find_python312() {
    local candidates=()
    [ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
    candidates+=(python3.12)
    # pyenv installs, newest first; a pyenv shim alone fails when 3.12 is not
    # the selected version, so the versions folder is searched directly.
    local root
    for root in "${PYENV_ROOT:-}" "$HOME/.pyenv" /root/.pyenv; do
        [ -n "$root" ] && [ -d "$root/versions" ] || continue
        while IFS= read -r dir; do
            candidates+=("$dir/bin/python3.12")
        done < <(ls -d "$root"/versions/3.12* 2>/dev/null | sort -rV)
    done
    candidates+=(/usr/local/bin/python3.12 /usr/bin/python3.12 python3)
    local candidate found
    for candidate in "${candidates[@]}"; do
        if found="$(real_python312 "$candidate")" && [ -n "$found" ]; then
            echo "$found"
            return 0
        fi
    done
    return 1
}

# --- tools -------------------------------------------------------------------
command -v g++ >/dev/null || apt_install g++
python="$(find_python312)" || {
    apt_install python3.12 python3.12-venv python3.12-dev ||
        die "Python 3.12 is needed; install it (for example with pyenv) and run again"
    python="$(find_python312)" || die "Python 3.12 is needed and could not be found"
}
say "Using $python"
"$python" -c 'import ensurepip, venv' 2>/dev/null || apt_install python3.12-venv
"$python" - <<'PY' 2>/dev/null || apt_install python3.12-dev
import os, sysconfig
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
PY

# --- build -------------------------------------------------------------------
if [ -x "$venv/bin/python" ] && ! real_python312 "$venv/bin/python" >/dev/null; then
    say "Replacing $venv (not Python 3.12)"
    rm -rf "$venv"
fi
if [ ! -x "$venv/bin/python" ]; then
    say "Creating $venv"
    "$python" -m venv "$venv"
fi
say "Building the camera library and the Python module (pip install .; a minute or two the first time)"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check .

# --- a depth image -------------------------------------------------------------
say "Streaming from the virtual camera ($board)"
"$venv/bin/python" examples/preview.py --virtual "$board" --headless --frames 90 --out "$out_dir"

say "Done. Look at $out_dir/depth.png; next:"
cat <<EOF_NEXT
    source $venv/bin/activate
    python examples/preview.py --virtual $board          # window with OpenCV, else images
    python examples/save_frames.py --virtual $board -n 30
    python examples/point_cloud.py --virtual $board --fov 70
  On a board with a camera, drop --virtual (add --connect usb or --index N as needed).
EOF_NEXT
