#!/usr/bin/env bash
# Installs the library into a temporary prefix, checks that it carries the
# licence, then builds and runs two programs of users that find it with
# find_package(Velmane): the test's own consumer and the example that the
# README quotes, which must be quoted there as it is in the repository.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
if ! cmp -s "$source_dir/LICENSE" "$work/prefix/share/doc/Velmane/LICENSE"; then
  echo "the install holds no copy of LICENSE in share/doc/Velmane" >&2
  exit 1
fi
cmake -S "$source_dir/tests/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"

example=examples/clean_maps
cmake -S "$source_dir/$example" -B "$work/example" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/example" >/dev/null
cp "$source_dir/imgs/image1.png" "$work/map.png"
"$work/example/clean_maps" "$source_dir/imgs/image1.png" "$work/map.png"
if [ ! -s "$work/map-clean.png" ]; then
  echo "$example: clean_maps wrote no map-clean.png" >&2
  exit 1
fi
for file in CMakeLists.txt main.cpp; do
  if ! /usr/bin/python3 -c 'import sys; sys.exit(open(sys.argv[2]).read() not in open(sys.argv[1]).read())' \
      "$source_dir/README.md" "$source_dir/$example/$file"; then
    echo "README.md does not quote $example/$file as it is; copy the file into its code block" >&2
    exit 1
  fi
done
echo "example ok"
