#!/usr/bin/env bash
# Builds the slice runner and runs slice 0 of the pinned workload through it,
# printing the slice response on stdout (build output goes to stderr).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build build --target vantrel-torvo-grid-slice-v1 >&2
./build/src/bin/vantrel-torvo-grid-slice-v1/vantrel-torvo-grid-slice-v1 < pinned/requests/slice-0.json
