# Sourced by the scripts behind the Makefile: the build folder, the job count
# and the build switches, from one place. The Makefile passes BUILD and JOBS;
# a script run alone uses build/ and one job per core, compiles no more than
# the memory holds (scripts/build-jobs). Each script that needs a build of its
# own uses BUILD with its own suffix (build-sanitize, ...).

velmane_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${BUILD:-build}
case $build_root in
  /*) ;;
  *) build_root="$velmane_root/$build_root" ;;
esac
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# Compiler jobs: as many, but no more than the free memory holds.
build_jobs=$(JOBS=$jobs "$velmane_root/scripts/build-jobs")

# The build switches (VELMANE_BUILD_<NAME>), as CMakeLists.txt declares them.
mapfile -t build_switches < <(sed -n 's/^option(VELMANE_BUILD_\([A-Z_]*\) .*/\1/p' \
  "$velmane_root/CMakeLists.txt")

# The -D arguments that turn on the switches named and every other one off,
# e.g. switches_only TESTS FUZZ.
switches_only() {
  local name wanted on
  for name in "${build_switches[@]}"; do
    wanted=OFF
    for on in "$@"; do
      [ "$on" = "$name" ] && wanted=ON
    done
    printf '%s\n' "-DVELMANE_BUILD_$name=$wanted"
  done
}
