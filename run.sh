#!/usr/bin/env bash
# The main job on one machine: installs what is needed, builds, then shows a viewer finding a
# host by its ID and password through a local broker and seeing its screen over the data
# channel. Everything stays on this machine: when run as root it runs inside a private network
# namespace that has only loopback and two private test addresses.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLOMAR_PUBLIC_ENDPOINTS=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target quillomar quillomar-demo-screen quillomar-demo-settings quillomar-demo-view

echo
build/bin/quillomar -version
if [ "$(id -u)" -eq 0 ] && unshare --net -- true 2>/dev/null; then
  exec unshare --net -- scripts/netns-run scripts/demo
fi
echo "run.sh: not root: the demonstration runs without a private network namespace" >&2
exec scripts/demo
