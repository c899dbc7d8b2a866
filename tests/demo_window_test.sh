#!/usr/bin/env bash
# End-to-end test of the demonstration program in a real (virtual) X display.
#
# Usage: demo_window_test.sh DEMO_BINARY SAMPLE_PICTURE SCREENSHOT_PNG
#
# Cases:
#   1. Without a readable ./imgs/image1.png (missing, not a picture, a
#      directory) the program exits 1 with one line on stderr naming the path
#      and the working directory, and prints nothing on stdout.
#   2. Without a reachable display it exits 1 with one line on stderr, before
#      filtering (nothing on stdout).
#   3. Under Xvfb it opens the windows res1, res2 and res3 side by side with a
#      picture in each, prints exactly the three time lines in order, stays
#      open until a key is pressed and then exits 0. A screenshot of the
#      display is kept at SCREENSHOT_PNG.
# Exits 77 (skipped) when Xvfb or its helpers are not installed; cases 1 and 2
# need no display and run in any case.
set -uo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 DEMO_BINARY SAMPLE_PICTURE SCREENSHOT_PNG" >&2
    exit 2
fi
# Absolute paths: the program runs from scratch directories.
demo=$(realpath "$1")
sample=$(realpath "$2")
screenshot=$(realpath -m "$3")

# Generous bounds: the three filter calls are slow in unoptimised builds and
# on a loaded machine (ctest runs the tests in parallel).
windows_timeout=600
paint_timeout=60
exit_timeout=20
# A filtered photograph shows hundreds of colours (a gray one up to 256,
# a colour one tens of thousands); an empty or unpainted window a handful.
min_window_colours=100

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmane-demo-test.XXXXXX")
xvfb_pid=
demo_pid=
cleanup() {
    [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

line_count() { awk 'END { print NR }' "$1"; }

# Runs the program from directory $2 in an environment without any display
# setting but the assignments in $3 (space-separated, may be empty) and
# expects status 1 at once, an empty stdout and one line on stderr that holds
# every further argument.
expect_refusal() {
    local name=$1 dir=$2 settings=$3
    shift 3
    local failures_before=$failures
    local assignments
    read -r -a assignments <<<"$settings"
    (cd "$dir" && exec timeout 120 env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        "${assignments[@]}" "$demo") >"$scratch/$name.out" 2>"$scratch/$name.err"
    local status=$?
    local err
    err=$(cat "$scratch/$name.err")
    [ "$status" -eq 1 ] || fail "$name: exit status $status, expected 1 (stderr: $err)"
    [ -s "$scratch/$name.out" ] && fail "$name: stdout not empty: $(cat "$scratch/$name.out")"
    [ "$(line_count "$scratch/$name.err")" -eq 1 ] ||
        fail "$name: expected one line on stderr, got: $err"
    local text
    for text in "$@"; do
        grep -qF -- "$text" "$scratch/$name.err" || fail "$name: stderr lacks \"$text\": $err"
    done
    [ "$failures" -eq "$failures_before" ] && echo "ok: $name: $err"
}

# --- 1. The sample picture cannot be read (no display either: the picture
# is checked first). Each case: name, and how imgs/image1.png is made.
picture_cases=(
    "missing-picture:"
    "not-a-picture:printf 'not a PNG file\\n' > imgs/image1.png"
    "empty-picture:: > imgs/image1.png"
    "picture-is-directory:mkdir imgs/image1.png"
)
for entry in "${picture_cases[@]}"; do
    name=${entry%%:*}
    make_picture=${entry#*:}
    dir="$scratch/$name"
    mkdir -p "$dir/imgs"
    [ -n "$make_picture" ] && (cd "$dir" && eval "$make_picture")
    expect_refusal "$name" "$dir" "" "./imgs/image1.png" "$dir"
done

# --- 2. No display can be reached: the picture is there, nothing is filtered.
run_dir="$scratch/run"
mkdir -p "$run_dir/imgs"
cp "$sample" "$run_dir/imgs/image1.png"

unused_display=
for n in $(seq 7301 7399); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
        unused_display=":$n"
        break
    fi
done
expect_refusal "display-unset" "$run_dir" "" "DISPLAY"
expect_refusal "display-unreachable" "$run_dir" "DISPLAY=$unused_display" "\"$unused_display\""
expect_refusal "wayland-unreachable" "$run_dir" \
    "QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=$scratch/no-such-wayland-0" "$scratch/no-such-wayland-0"
expect_refusal "wayland-unset" "$run_dir" "QT_QPA_PLATFORM=wayland" "WAYLAND_DISPLAY"

# --- 3. The real run under Xvfb.
missing_tools=()
for tool in Xvfb xdotool xwd xwdtopnm pamcut ppmhist pnmtopng pngtopam ppmtopgm; do
    command -v "$tool" >/dev/null 2>&1 || missing_tools+=("$tool")
done
if [ ${#missing_tools[@]} -ne 0 ]; then
    if [ "$failures" -ne 0 ]; then
        echo "$failures failure(s)" >&2
        exit 1
    fi
    echo "SKIP: the window test needs ${missing_tools[*]} (Debian: xvfb xdotool x11-apps netpbm;" \
        "scripts/install-deps installs them as root or with sudo)"
    exit 77
fi

# Wide enough for three 600-pixel pictures side by side.
screen_width=1920
screen_height=600
# Xvfb picks a free display number itself and writes it to fd 3 once ready.
Xvfb -displayfd 3 -screen 0 "${screen_width}x${screen_height}x24" -nolisten tcp \
    3>"$scratch/display-number" 2>"$scratch/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 300); do
    [ -s "$scratch/display-number" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -s "$scratch/display-number" ]; then
    echo "FAIL: Xvfb did not start: $(cat "$scratch/xvfb.err")" >&2
    exit 1
fi
display=":$(head -n 1 "$scratch/display-number")"
x() { DISPLAY="$display" "$@"; }
# Qt wants a private runtime directory and complains on stderr without one.
runtime_dir="$scratch/runtime"
mkdir -m 700 "$runtime_dir"

# Ends a run that hangs, so that its windows do not confuse the next one.
stop_demo() {
    kill "$demo_pid" 2>/dev/null
    wait "$demo_pid" 2>/dev/null
    demo_pid=
}

window_id() { x xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }

# One full run from a directory whose imgs/image1.png is the picture $2; the
# screenshot goes to $3.
expect_window_run() {
    local name=$1 picture=$2 shot=$3
    local failures_before=$failures
    local dir="$scratch/window-$name"
    local out="$scratch/window-$name.out" err="$scratch/window-$name.err"
    local screen="$scratch/window-$name.ppm"
    local deadline window id status colours summary painted i
    # Set by the eval of `xdotool getwindowgeometry --shell`.
    # shellcheck disable=SC2034
    local X Y WIDTH HEIGHT SCREEN WINDOW
    local -A wx wy ww wh
    mkdir -p "$dir/imgs"
    cp "$picture" "$dir/imgs/image1.png"
    echo "window run: $name"
    (cd "$dir" && exec env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display" \
        XDG_RUNTIME_DIR="$runtime_dir" "$demo") >"$out" 2>"$err" &
    demo_pid=$!

    # The three windows, as long as the program is alive.
    deadline=$((SECONDS + windows_timeout))
    while [ -z "$(window_id res3)" ]; do
        if ! kill -0 "$demo_pid" 2>/dev/null; then
            wait "$demo_pid"
            status=$?
            demo_pid=
            fail "$name: the program ended (status $status) before its windows were up;" \
                "stderr: $(cat "$err")"
            return
        fi
        if [ $SECONDS -ge $deadline ]; then
            fail "$name: the window res3 did not appear within ${windows_timeout}s"
            stop_demo
            return
        fi
        sleep 0.2
    done

    # Each window's place and size.
    for window in res1 res2 res3; do
        id=$(window_id "$window")
        if [ -z "$id" ]; then
            fail "$name: no visible window named $window"
            continue
        fi
        eval "$(x xdotool getwindowgeometry --shell "$id")"
        wx[$window]=$X wy[$window]=$Y ww[$window]=$WIDTH wh[$window]=$HEIGHT
        echo "ok: window $window at ${X},${Y}, ${WIDTH}x${HEIGHT}"
    done

    if [ ${#wx[@]} -eq 3 ]; then
        # Side by side, left to right, without overlap, on the screen.
        if [ $((wx[res1] + ww[res1])) -gt "${wx[res2]}" ] ||
            [ $((wx[res2] + ww[res2])) -gt "${wx[res3]}" ]; then
            fail "$name: the windows overlap or are out of order: res1 x=${wx[res1]}" \
                "w=${ww[res1]}, res2 x=${wx[res2]} w=${ww[res2]}, res3 x=${wx[res3]}"
        fi
        for window in res1 res2 res3; do
            if [ $((wx[$window] + ww[$window])) -gt $screen_width ] ||
                [ $((wy[$window] + wh[$window])) -gt $screen_height ]; then
                fail "$name: the window $window does not fit on the" \
                    "${screen_width}x${screen_height} screen"
            fi
        done

        # Screenshots until every window shows a picture (painting follows
        # the mapping by a moment).
        deadline=$((SECONDS + paint_timeout))
        while :; do
            x xwd -root -silent | xwdtopnm >"$screen" 2>/dev/null
            painted=yes
            summary=
            for window in res1 res2 res3; do
                colours=$(pamcut -pad -left "${wx[$window]}" -top "${wy[$window]}" \
                    -width "${ww[$window]}" -height "${wh[$window]}" "$screen" 2>/dev/null |
                    ppmhist -noheader 2>/dev/null | awk 'END { print NR }')
                summary+=" $window=$colours"
                [ "$colours" -ge "$min_window_colours" ] || painted=no
            done
            [ "$painted" = yes ] && break
            if [ $SECONDS -ge $deadline ]; then
                fail "$name: not every window shows a picture (colours:$summary," \
                    "need $min_window_colours)"
                break
            fi
            sleep 0.5
        done
        [ "$painted" = yes ] && echo "ok: colours per window:$summary"
        pnmtopng "$screen" >"$shot" 2>/dev/null && echo "screenshot: $shot"
    fi

    # Still waiting for its key.
    kill -0 "$demo_pid" 2>/dev/null || fail "$name: the program ended before a key was pressed"

    # stdout: exactly the three time lines, in order.
    local lines
    mapfile -t lines <"$out"
    [ ${#lines[@]} -eq 3 ] || fail "$name: stdout has ${#lines[@]} lines, expected 3: $(cat "$out")"
    for i in 1 2 3; do
        [[ "${lines[$((i - 1))]:-}" =~ ^Time\ of\ Example\ $i:\ [0-9]+\ ms$ ]] ||
            fail "$name: stdout line $i is \"${lines[$((i - 1))]:-}\""
    done
    echo "ok: stdout: ${lines[*]}"

    # One key press ends it with status 0.
    id=$(window_id res3)
    x xdotool windowfocus --sync "$id" 2>/dev/null || x xdotool windowfocus "$id"
    x xdotool key space
    deadline=$((SECONDS + exit_timeout))
    while kill -0 "$demo_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
        sleep 0.1
    done
    if kill -0 "$demo_pid" 2>/dev/null; then
        fail "$name: the program did not end within ${exit_timeout}s of the key press"
        stop_demo
    else
        wait "$demo_pid"
        status=$?
        demo_pid=
        [ "$status" -eq 0 ] ||
            fail "$name: exit status $status after the key press, expected 0; stderr: $(cat "$err")"
        [ "$(line_count "$out")" -eq 3 ] ||
            fail "$name: stdout changed after the key press: $(cat "$out")"
    fi
    [ "$failures" -eq "$failures_before" ] && echo "ok: window run $name"
}

# The sample picture, and two files that are not 8-bit RGB: the program reads
# every picture as three 8-bit channels, so Examples 1 and 2 keep a colour
# guide (with an alpha channel a four-channel guide would be refused) and a
# gray picture gives a colour guide with few occupied colour cells.
pngtopam "$sample" >"$scratch/sample.ppm"
ppmtopgm "$scratch/sample.ppm" >"$scratch/sample.pgm"
pnmtopng -alpha="$scratch/sample.pgm" "$scratch/sample.ppm" >"$scratch/sample-rgba.png"
pnmtopng "$scratch/sample.pgm" >"$scratch/sample-gray.png"

expect_window_run sample "$sample" "$screenshot"
expect_window_run rgba "$scratch/sample-rgba.png" "${screenshot%.png}-rgba.png"
expect_window_run gray "$scratch/sample-gray.png" "${screenshot%.png}-gray.png"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "all demonstration cases passed"
