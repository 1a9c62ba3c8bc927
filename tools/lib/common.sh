# shellcheck shell=bash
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
# Every pip call of every stage takes its versions from one file, isolated
# build environments included (they inherit the variable).
constraints="$root/tools/constraints.txt"
export PIP_CONSTRAINT="$constraints"
# The tests choose their boards themselves.
unset KELVORA_VIRTUAL_CAMERA
# Programs on one virtual machine share its video nodes, and a second one
# streaming from a node is refused as on a real board: each stage is a
# machine of its own, so stages side by side never find a camera busy.
export KELVORA_VIRTUAL_MACHINE="stage-$$"

step() { printf '\n==== %s\n' "$*"; }

# Installs the Debian packages that are missing. Stages run side by side, and
# apt takes one caller at a time, so the install is serialised by a lock.
# Whether package $1 (NAME or NAME:ARCH) is installed. A bare name means the
# machine's own architecture: `dpkg -s NAME` fails as ambiguous once a
# multiarch package is installed for a second architecture too.
apt_package_installed() {
    local p=$1
    [[ $p == *:* ]] || p="$p:$(dpkg --print-architecture)"
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" && return 0
    # Architecture-independent packages answer to their bare name only.
    dpkg-query -W -f='${Status} ${Architecture}\n' "${1%%:*}" 2>/dev/null | grep -q "ok installed all"
}

ensure_apt_packages() {
    local missing=() p
    for p in "$@"; do
        apt_package_installed "$p" || missing+=("$p")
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
        $sudo apt-get install -y -q -o DPkg::Lock::Timeout=600 "${missing[@]}"
    ) 9>"$out/.apt.lock"
}

# Adds a foreign architecture to dpkg and apt's lists (once; multiarch
# packages of that architecture then install beside the machine's own).
ensure_foreign_architecture() {
    local arch=$1 sudo=
    dpkg --print-foreign-architectures | grep -qx "$arch" &&
        apt-cache show "libc6:$arch" >/dev/null 2>&1 && return 0
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    (
        flock 9
        dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
        $sudo apt-get update -q -o DPkg::Lock::Timeout=300
    ) 9>"$out/.apt.lock"
}

# shellcheck source=tools/lib/python.sh
. "$root/tools/lib/python.sh"

# The Python that the Python stages use by default (see tools/lib/python.sh),
# with its venv and headers installed through apt when it is Debian's own.
find_test_python() {
    local python packages
    python=$(find_python) || return 1
    packages=$(python_missing_packages "$python") || return 1
    local -a names=()
    [ -z "$packages" ] || mapfile -t names <<<"$packages"
    [ ${#names[@]} -eq 0 ] || ensure_apt_packages "${names[@]}" >&2 || return 1
    echo "$python"
}

# A fresh virtual environment $out/venv-$2 of interpreter $1, with pip
# upgraded; says which Python it is.
fresh_venv() {
    local python=$1 venv="$out/venv-$2"
    echo "python ($2): $python ($("$python" -V 2>&1))"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
}

# pip-installs the package (or the wheel $3) with interpreter $1 into a fresh
# virtual environment $out/venv-$2 and runs the Python tests against it,
# examples included. Each environment builds in its own folder, so stages
# with interpreters of one version can run side by side.
run_python_tests() {
    local python=$1 name=$2 wheel=${3:-} venv="$out/venv-$2"
    echo "python ($name): $python ($("$python" -V 2>&1))"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -c "$constraints" pytest
    if [ -n "$wheel" ]; then
        "$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"
    else
        CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$venv/bin/python" -m pip install -q \
            --disable-pip-version-check --config-settings=build-dir="$out/wheel-build-$name" "$root"
    fi
    # From outside the source tree, so the installed module is imported.
    (cd "$out" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python")
}
