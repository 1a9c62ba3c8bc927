# Shared helpers of the test command's stages (sourced, not run).
# Every stage script sources this file, so a stage also runs on its own:
#   bash tools/stages/cpp-asan.sh
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Compile jobs of one stage; stages that run side by side share the cores.
jobs=${KELVORA_JOBS:-$(nproc 2>/dev/null || echo 2)}
out=${KELVORA_TEST_BUILD_DIR:-$root/build-tests}
mkdir -p "$out"

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# The tests choose their boards themselves.
unset KELVORA_VIRTUAL_CAMERA

step() { printf '\n==== %s\n' "$*"; }

# Installs the Debian packages that are missing. Stages run side by side, and
# apt takes one caller at a time, so the install is serialised by a lock.
ensure_apt_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || {
            echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
            return 1
        }
        sudo=sudo
    fi
    (
        flock 9
        export DEBIAN_FRONTEND=noninteractive
        if [ ! -f "$out/.apt-updated" ]; then
            $sudo apt-get update -q && touch "$out/.apt-updated"
        fi
        $sudo apt-get install -y -q "${missing[@]}"
    ) 9>"$out/.apt.lock"
}

# Python 3.12, the reference version: on PATH, or under pyenv.
find_reference_python() {
    local candidate
    for candidate in "${PYTHON:-}" python3.12 /root/.pyenv/versions/3.12*/bin/python3.12 \
                     "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12; do
        [ -n "$candidate" ] || continue
        if command -v "$candidate" >/dev/null 2>&1 &&
           "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}
