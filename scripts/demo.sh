#!/usr/bin/env bash
# Installs what is needed, builds the tool and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTILLWICK_TESTS=OFF
build/release/app/stillwick --help
