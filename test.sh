#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLOMAR_PUBLIC_ENDPOINTS=OFF
cmake --build build -j "$jobs"
scripts/run-suite build
