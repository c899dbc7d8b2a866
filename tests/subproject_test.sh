#!/usr/bin/env bash
# Configures, builds and runs tests/subproject, a user's project that adds
# Velmane's source tree with add_subdirectory (see its CMakeLists.txt for what
# it checks). Installing that project must install none of Velmane's files.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$source_dir/tests/subproject" -B "$work/build" -DVELMANE_SOURCE_DIR="$source_dir" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
if [ -e "$work/prefix" ] && [ -n "$(find "$work/prefix" -mindepth 1 -print -quit)" ]; then
  echo "installing a project that adds Velmane with add_subdirectory installed Velmane's files:" >&2
  find "$work/prefix" -type f >&2
  exit 1
fi
