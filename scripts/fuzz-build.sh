#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, coverage + ASan + UBSan) in
# ${FUZZ_BUILD_DIR:-build-fuzz}. clang 19 is used because older clang releases
# cannot compile libstdc++'s std::expected.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${FUZZ_CXX:-clang++-19}
if [[ $cxx == clang++-19 ]]; then bash scripts/install-deps.sh clang-19 libclang-rt-19-dev; fi
build=${FUZZ_BUILD_DIR:-build-fuzz}

# Warnings of the instrumented libraries do not fail this build (the
# release and sanitizer builds hold them to -Werror); the harnesses' do.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DLORVIC_BUILD_FUZZ=ON -DLORVIC_BUILD_TESTS=OFF -DLORVIC_BUILD_BENCH=OFF \
  -DLORVIC_FUZZ_ALLOW_WARNINGS=ON >/dev/null
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" --target "${targets[@]}"
