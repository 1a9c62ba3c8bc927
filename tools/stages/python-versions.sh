#!/usr/bin/env bash
# The Python tests on every other supported version that pyenv has here
# (3.10, 3.11, 3.13); a version that is absent is skipped and named.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
# On a machine of few cores the version the system's own Python already
# tests (stage python-system) is not built a second time.
system_version=
if [ "$(nproc 2>/dev/null || echo 2)" -lt 8 ] && [ -x /usr/bin/python3 ]; then
    system_version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
fi
for version in 3.10 3.11 3.13; do
    if [ "$version" = "$system_version" ]; then
        echo "python $version: tested as the system's python3 (stage python-system), skipped here"
        continue
    fi
    python=$(pyenv_pythons "$version" | head -n 1)
    if [ -z "$python" ]; then
        echo "python $version: not installed under pyenv, skipped"
        continue
    fi
    run_python_tests "$python" "$version"
done
