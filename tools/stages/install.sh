#!/usr/bin/env bash
# Release build, install into a scratch prefix, and programs built against the
# installed CMake package, run on every virtual board family.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
cmake -S . -B "$out/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_BUILD_BENCH=ON \
    -DKELVORA_BUILD_TESTS=OFF
cmake --build "$out/release" -j "$jobs"
rm -rf "$out/prefix"
cmake --install "$out/release" --prefix "$out/prefix"
cmake -S tests/install_consumer -B "$out/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$out/prefix"
cmake --build "$out/consumer"
"$out/consumer/kelvora_consumer"
# The same installed library on the virtual board of every family; without
# the variable a missing node fails the open and the program goes on.
for board in jetson-nano:-1 jetson:-1 raspberry-pi:0 raspberry-pi-5:0 radxa-rock:0; do
    echo "-- virtual ${board%%:*}"
    KELVORA_VIRTUAL_CAMERA="${board%%:*},depth=1500" "$out/consumer/kelvora_stream_check" 1500 "${board##*:}"
done
echo "-- virtual pc"
KELVORA_VIRTUAL_CAMERA=pc "$out/consumer/kelvora_stream_check" open-fails
echo "-- no virtual camera"
"$out/consumer/kelvora_stream_check" open-fails
