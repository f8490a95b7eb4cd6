#!/usr/bin/env bash
# The same bytes on aarch64: cross-builds the project for 64-bit Arm Linux
# (release, tests on), runs the three pinned slices under qemu and requires
# receipts byte-identical to the golden ones, runs every test under qemu
# (subprocess tests start their child through the emulator too), and checks
# the aarch64 libraries for fused multiply-add instructions.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
build=build-aarch64

# The cross compiler, the arm64 libraries the build links (multiarch) and
# the user-mode emulator. CLI11 is header-only.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
bash scripts/install-deps.sh g++-aarch64-linux-gnu binutils-aarch64-linux-gnu libssl-dev:arm64 \
  libgtest-dev:arm64 qemu-user-static

echo "== aarch64 cross build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
  -DLORVIC_BUILD_TESTS=ON -DLORVIC_BUILD_BENCH=OFF -DLORVIC_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j "$jobs"

echo "== pinned slices under qemu-aarch64"
# The newest Arm profile qemu has, and a plain ARMv8.0 core.
runner=$build/src/bin/vantrel-torvo-grid-slice-v1/vantrel-torvo-grid-slice-v1
for cpu in max cortex-a53; do
  bash scripts/check-receipts.sh "$runner" qemu-aarch64-static -cpu "$cpu"
done

echo "== aarch64 tests under qemu"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

echo "== no fused multiply-adds in the aarch64 libraries"
bash scripts/check-no-fma.sh "$build"
