# shellcheck shell=bash
# Which Python builds and runs the module (sourced, not run; needs bash).
# The quick start and the test command both choose here, in this order:
#   1. $PYTHON, when set (it must then be 3.10 or newer);
#   2. python3.12 on the path (3.12 is the reference version);
#   3. a pyenv 3.12 ($PYENV_ROOT, ~/.pyenv, /root/.pyenv; newest first);
#   4. the system's python3, when it is 3.10 or newer.

# Prints the interpreter's own path when $1 runs and is 3.10 or newer; with a
# second argument X.Y, only when it is exactly that version.
python_usable() {
    local want=${2:-}
    "$1" - "$want" <<'PY' 2>/dev/null
import sys
want = sys.argv[1]
version = sys.version_info[:2]
ok = version == tuple(map(int, want.split("."))) if want else version >= (3, 10)
print(sys.executable) if ok else sys.exit(1)
PY
}

# pyenv's interpreters of version X.Y (newest patch first). A pyenv shim alone
# fails when X.Y is not the selected version, so the versions folder is read.
pyenv_pythons() {
    local version=$1 base dir seen=" "
    for base in "${PYENV_ROOT:-}" "${HOME:-}/.pyenv" /root/.pyenv; do
        [ -n "$base" ] && [ -d "$base/versions" ] || continue
        base=$(cd "$base" && pwd -P)
        [[ $seen == *" $base "* ]] && continue
        seen+="$base "
        while IFS= read -r dir; do
            [ -x "$dir/bin/python$version" ] && echo "$dir/bin/python$version"
        done < <(printf '%s\n' "$base/versions/$version".* | sort -rV)
    done
}

# Prints the path of the Python to use, or fails with a message.
find_python() {
    local found candidate
    if [ -n "${PYTHON:-}" ]; then
        found=$(python_usable "$PYTHON") && [ -n "$found" ] && { echo "$found"; return 0; }
        echo "PYTHON=$PYTHON is not a working Python 3.10 or newer" >&2
        return 1
    fi
    for candidate in python3.12 $(pyenv_pythons 3.12); do
        found=$(python_usable "$candidate" 3.12) && [ -n "$found" ] && { echo "$found"; return 0; }
    done
    found=$(python_usable python3) && [ -n "$found" ] && { echo "$found"; return 0; }
    echo "no Python 3.10 or newer found (set PYTHON=/path/to/python3)" >&2
    return 1
}

# The reference version, 3.12, alone ($PYTHON only when it is 3.12).
find_reference_python() {
    local found candidate
    for candidate in ${PYTHON:+"$PYTHON"} python3.12 $(pyenv_pythons 3.12); do
        found=$(python_usable "$candidate" 3.12) && [ -n "$found" ] && { echo "$found"; return 0; }
    done
    return 1
}

# The Debian packages that give the interpreter $1 its venv and its headers,
# none when it has both. Only Debian's own interpreters (/usr/bin) get them
# from apt: python3-venv and python3-dev for the default python3, the
# versioned python3.X-venv and python3.X-dev for another.
python_missing_packages() {
    local python=$1 missing=() version default prefix m
    "$python" -c 'import ensurepip, venv' 2>/dev/null || missing+=(venv)
    "$python" -c '
import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
        2>/dev/null || missing+=(dev)
    [ ${#missing[@]} -gt 0 ] || return 0
    case $(readlink -f "$python") in
        /usr/bin/python3*) ;;
        *) echo "$python lacks its ${missing[*]} files and is not Debian's own" >&2; return 1 ;;
    esac
    version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    default=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
    prefix=python$version
    [ "$version" = "$default" ] && prefix=python3
    for m in "${missing[@]}"; do echo "$prefix-$m"; done
}
