#!/usr/bin/env bash
# The Python tests on every other supported version that pyenv has here
# (3.10, 3.11, 3.13); a version that is absent is skipped and named.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
for version in 3.10 3.11 3.13; do
    python=$(pyenv_pythons "$version" | head -n 1)
    if [ -z "$python" ]; then
        echo "python $version: not installed under pyenv, skipped"
        continue
    fi
    run_python_tests "$python" "$version"
done
