#!/usr/bin/env bash
# The Python tests on the system's own python3 from apt, as a user of a fresh
# Debian or Ubuntu machine (or a board's system) builds the module.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
ensure_apt_packages python3 python3-venv python3-dev
run_python_tests /usr/bin/python3 system
