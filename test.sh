#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLOMAR_PUBLIC_ENDPOINTS=OFF
cmake --build build -j "$jobs"

ctest_cmd=(ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600)

if [ "$(id -u)" -eq 0 ] && unshare --net -- true 2>/dev/null; then
  unshare --net -- scripts/netns-run "${ctest_cmd[@]}"
else
  echo "test.sh: WARNING: not root or no network namespaces here; running the tests without" >&2
  echo "test.sh: WARNING: network isolation (tests that need the veth test hosts are skipped)" >&2
  "${ctest_cmd[@]}"
fi
