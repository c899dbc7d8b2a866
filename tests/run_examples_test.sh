#!/usr/bin/env bash
# Runs scripts/run-examples (what `make run` runs) with the programs of the
# build folder into a temporary folder, and checks the pictures it makes:
# each one there, its panels side by side with a caption band above them.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
BUILD="$build_dir" "$source_dir/scripts/run-examples" "$work" >"$work/log"

# width, height of a PNG file, from its header.
png_size() {
  /usr/bin/python3 -c 'import struct, sys
data = open(sys.argv[1], "rb").read(24)
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
print(*struct.unpack(">II", data[16:24]))' "$1"
}

# picture, panels, width of a panel, height of a panel (without its caption)
check() {
  local picture=$work/$1 panels=$2 panel_width=$3 panel_height=$4 width height
  read -r width height < <(png_size "$picture")
  local expected=$((panels * panel_width + (panels - 1) * 4))
  if [ "$width" -ne "$expected" ] || [ "$height" -le "$panel_height" ]; then
    echo "$1 is $width x $height: expected $expected wide ($panels panels of $panel_width and" \
      "their gaps) and a caption band above panels of $panel_height rows" >&2
    exit 1
  fi
}
check side-by-side.png 4 600 400
check examples-small.png 3 300 220
check depth-holes.png 4 320 240
for line in "Example 1" "Example 2" "Example 3" "Depth map with holes"; do
  grep -q "^$line" "$work/log" || { echo "run-examples printed no line '$line'" >&2; exit 1; }
done
echo "run-examples ok"
