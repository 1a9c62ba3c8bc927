#!/usr/bin/env bash
# Release build, install into a scratch prefix, and programs built against the
# installed CMake package, run on every virtual board family.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
cmake --preset release -B "$out/release"
cmake --build "$out/release" -j "$jobs"
rm -rf "$out/prefix"
cmake --install "$out/release" --prefix "$out/prefix"
cmake -S tests/install_consumer -B "$out/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$out/prefix"
cmake --build "$out/consumer"
"$out/consumer/kelvora_consumer"
if [ -x "$out/consumer/kelvora_ros2_check" ]; then
    "$out/consumer/kelvora_ros2_check"
fi
# The same installed library on the virtual board of every family (the
# program tells from the listing what each board offers); without the
# variable a missing node fails the open and the program goes on.
# shellcheck source=tools/lib/virtual_boards.sh
. "$root/tools/lib/virtual_boards.sh"
for board in $(virtual_board_names); do
    echo "-- virtual $board"
    KELVORA_VIRTUAL_CAMERA="$board,depth=1500" "$out/consumer/kelvora_stream_check" 1500
done
echo "-- no virtual camera"
"$out/consumer/kelvora_stream_check" open-fails
# The embedded build: the library without the virtual board, installed and
# used the same way; the variable then gets its one-line message and the
# open fails instead of reaching the machine's devices.
step "library without the virtual board"
cmake --preset no-virtual -B "$out/no-virtual"
cmake --build "$out/no-virtual" -j "$jobs"
rm -rf "$out/prefix-no-virtual"
cmake --install "$out/no-virtual" --prefix "$out/prefix-no-virtual"
cmake -S tests/install_consumer -B "$out/consumer-no-virtual" -G Ninja \
    -DCMAKE_PREFIX_PATH="$out/prefix-no-virtual"
cmake --build "$out/consumer-no-virtual"
echo "libkelvora.so: $(stat -c %s "$out"/prefix/lib*/libkelvora.so.*.*.*) bytes with the virtual board," \
    "$(stat -c %s "$out"/prefix-no-virtual/lib*/libkelvora.so.*.*.*) bytes without"
KELVORA_VIRTUAL_CAMERA=raspberry-pi "$out/consumer-no-virtual/kelvora_stream_check" open-fails \
    2>"$out/no-virtual.stderr"
cat "$out/no-virtual.stderr"
grep -qx "KELVORA_VIRTUAL_CAMERA=raspberry-pi: this library was built without the virtual camera (KELVORA_VIRTUAL_BOARD=OFF)" \
    "$out/no-virtual.stderr"
