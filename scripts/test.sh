#!/usr/bin/env bash
# Installs what is missing, builds Ostrel with its tests and runs the whole suite.
# Pass -DOSTREL_SANITIZE=ON (or any other CMake option) to change the build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# Line tables only (-g1): backtraces keep their files and lines, while compiling and linking the
# hundred test programs takes about half the time it does with full debug information.
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@"
cmake --build build/tests
cd build/tests
ctest --output-on-failure --timeout 600 -j "$(nproc)"
