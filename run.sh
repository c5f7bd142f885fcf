#!/usr/bin/env bash
# The main job on one machine. For now it builds the program and runs what exists; the
# local broker + virtual screen + headless host + probe demonstration comes with the headless
# host and the probe.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLOMAR_PUBLIC_ENDPOINTS=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target quillomar

echo
echo "== build/bin/quillomar -version"
build/bin/quillomar -version
echo
echo "Not built yet: hosting and connecting (the headless host and the probe), so there is"
echo "nothing to connect to on this machine yet. See README.md for what works today."
