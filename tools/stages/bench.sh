#!/usr/bin/env bash
# The depth benchmark's figures (printed, never judged): runs alone, after the
# other stages, so their load does not distort it.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
python=$(find_reference_python || command -v python3)
cmake --preset release -B "$out/release"
cmake --build "$out/release" -j "$jobs" --target kelvora_bench
"$out/release/bin/kelvora_bench" --benchmark_filter="BM_Hqvga|BM_Conv|BM_Unpack12" --benchmark_min_time=0.2 \
    --benchmark_out="$out/bench.json" --benchmark_out_format=json
# The figures the depth goal is stated in: speed-up over the reference and
# distance from the memory floor, both from this one run.
"$python" - "$out/bench.json" <<'PY'
import json, sys
times = {b["name"]: b["cpu_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
fast, ref, floor = (times[n] for n in
                    ("BM_HqvgaDepth", "BM_HqvgaDepth_Reference", "BM_HqvgaMemoryFloor"))
print(f"BM_HqvgaDepth: {ref / fast:.1f}x faster than BM_HqvgaDepth_Reference, "
      f"{fast / floor:.1f}x the memory floor")
copy = times["BM_ConverterCopyFloor"]
for name, t in times.items():
    if name.startswith("BM_Converter/"):
        print(f"{name}: {t / copy:.2f}x the copy floor ({t / 1000:.1f} us a capture)")
vga, vga_copy = times["BM_ConverterVga/unpack12"], times["BM_ConverterVgaCopyFloor"]
print(f"BM_ConverterVga/unpack12: {vga / vga_copy:.2f}x the copy floor "
      f"({vga / 1000:.1f} us a 640 x 480 capture)")
ref = times["BM_Unpack12Kernel/reference"]
for name, t in times.items():
    if name.startswith("BM_Unpack12Kernel/") and not name.endswith("/reference"):
        print(f"{name}: {ref / t:.1f}x faster than the scalar reference")
PY
# The same kernels on the boards' ARM cores, as a model: instructions under
# emulation and cycles from llvm-mca (docs/arm-model.md says what it shows).
. "$root/tools/lib/cross.sh"
run_arm_model aarch64-linux-gnu arm64
run_arm_model arm-linux-gnueabihf armhf
# The depth filters on the virtual scene with every fault on: cost per frame
# beside the depth computation's, and against the scene's ground truth the
# RMS error, mixed pixels left and good pixels lost; then OpenCV's filters on
# the same frames as anchors (in a virtual environment of their own).
cmake --build "$out/release" -j "$jobs" --target kelvora_filter_bench
rm -rf "$out/filter-frames" && mkdir -p "$out/filter-frames"
"$out/release/bin/kelvora_filter_bench" --dump "$out/filter-frames"
anchors="$out/venv-anchors"
[ -x "$anchors/bin/python" ] || "$python" -m venv "$anchors"
"$anchors/bin/python" -m pip install -q --disable-pip-version-check -c "$constraints" numpy \
    opencv-python-headless
"$anchors/bin/python" bench/filter_anchors.py "$out/filter-frames"
# The whole 240 x 180 depth pipeline on every virtual board: capture-thread
# and process CPU per delivered frame, against the floors of its passes.
cmake --build "$out/release" -j "$jobs" --target kelvora_pipeline_bench
"$out/release/bin/kelvora_pipeline_bench" --frames 200
# A short soak: start/stop cycles on every virtual camera, four cameras at
# 100 fps with control threads, four threads sharing one camera. Prints
# frames delivered and lost and the growth of memory, descriptors and
# threads; fails only when descriptors or threads are left behind or a camera
# operation fails. docs/reliability.md gives a long run's figures.
cmake --build "$out/release" -j "$jobs" --target kelvora_soak kelvora_evk_sdk_standin \
    kelvora_si4c_standin
"$out/release/bin/kelvora_soak" --seconds "${KELVORA_SOAK_SECONDS:-20}"
# What an unplugged camera costs while its program runs: CPU and failed reads
# a second after the video device is removed, and the time stop takes then.
cmake --build "$out/release" -j "$jobs" --target kelvora_unplug_bench
"$out/release/bin/kelvora_unplug_bench" --seconds 2 raspberry-pi
