#!/usr/bin/env bash
# Configures, builds and runs tests/subproject, a user's project that adds
# Velmane's source tree with add_subdirectory (see its CMakeLists.txt for what
# it checks).
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$source_dir/tests/subproject" -B "$work/build" -DVELMANE_SOURCE_DIR="$source_dir" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
