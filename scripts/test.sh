#!/usr/bin/env bash
# Checks the C++ sources' formatting, then builds everything and runs all
# tests: once in a release build (and checks its libraries for fused
# multiply-adds), then cross-built for aarch64 under qemu, the pinned
# receipts and the tests of the code chosen by processor also on an x86-64
# without AVX, then a short fuzz smoke run, then the whole suite again
# under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

echo "== formatting of the C++ sources"
bash scripts/check-format.sh

echo "== release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
bash scripts/check-no-fma.sh build
bash scripts/test-aarch64.sh
echo "== pinned slices on an x86-64 without AVX (qemu), the 16-byte vector kernels"
bash scripts/check-receipts.sh build/src/bin/vantrel-torvo-grid-slice-v1/vantrel-torvo-grid-slice-v1 \
  qemu-x86_64-static -cpu Nehalem
echo "== the tests of the code chosen by processor, on an x86-64 without AVX (qemu)"
for test in build/lorvic_cuda_engine/session_test build/lorvic_author/pbo_test \
  build/lorvic_author/marked_returns_test; do
  qemu-x86_64-static -cpu Nehalem "$test" --gtest_brief=1
done

if [[ -x scripts/fuzz-smoke.sh ]]; then
  echo "== fuzz smoke run"
  bash scripts/fuzz-smoke.sh
fi

echo "== sanitizer build and tests"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORVIC_SANITIZE=ON \
  -DLORVIC_BUILD_BENCH=OFF >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

