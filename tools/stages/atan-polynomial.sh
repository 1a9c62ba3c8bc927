#!/usr/bin/env bash
# The depth kernels' atan coefficients are the fitting tool's: refits them and
# compares with src/device/hqvga_depth_block.hpp.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
python=$(find_test_python)
venv="$out/venv-atan-polynomial"
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check mpmath numpy
"$venv/bin/python" tools/fit_atan_polynomial.py --check
