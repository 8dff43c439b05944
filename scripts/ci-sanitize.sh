#!/usr/bin/env bash
# Naming, ROS-free, sanitizer and fuzz stages of CI, run after scripts/test.sh (which
# installs the packages and builds build/). Each build stage has its own build tree beside
# the normal one:
#   tidy  the formatting of every C++ source (.clang-format), and clang-tidy's naming
#         check (.clang-tidy) over the codec, the console, the crash report and the
#         simulator's model (with the headers they include), using the compile commands
#         of the normal build
#   noros build-noros: configured with QOR_WITH_ROS=OFF (checks that no ROS package is
#         looked for), everything that builds without ROS and its unit tests; same flags
#         as the normal build, so ccache serves most of it
#   asan  build-asan: AddressSanitizer + UndefinedBehaviorSanitizer (every finding fatal),
#         every unit and integration test through CTest
#   tsan  build-tsan: ThreadSanitizer over the task runtime's unit tests and the
#         end-to-end tests (label tsan: node, roscore, simulator, commands)
#   fuzz  build-fuzz (clang, libFuzzer + ASan/UBSan): a short run of every fuzz target
#         from its seed corpus
# Usage: scripts/ci-sanitize.sh [tidy|noros|asan|tsan|fuzz ...]   (no argument: all five)
# QOR_FUZZ_SECONDS sets the time of each fuzz run (default 25). Sanitizer builds are
# -O1 with line tables, no benchmarks, and build only what their tests run.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${QOR_JOBS:-$(nproc)}
supp=$top/scripts/sanitizers
stages=("$@")
((${#stages[@]})) || stages=(tidy noros asan tsan fuzz)

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# A sanitizer finding ends the process with status 86, which no test expects.
export ASAN_OPTIONS="halt_on_error=1:exitcode=86:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:exitcode=86:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:exitcode=86"
export TSAN_OPTIONS="halt_on_error=1:exitcode=86:second_deadlock_stack=1:history_size=4:suppressions=$supp/tsan.supp:report_signal_unsafe=0"

stamp() { echo "ci-sanitize: $(date +%T) $*"; }

# Object files are cached under paths relative to the source tree, so that the build
# trees beside each other share them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# Configures a build tree once with the given arguments; later runs only re-run CMake
# there, so that new folders (test areas) join the build.
configure_once() {  # build-dir, cmake args...
  local dir=$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$dir" "${generator[@]}" "$@" >/dev/null
  else
    cmake "$dir" >/dev/null
  fi
}

# The sanitizer builds: -O1 with line tables (-g1: every report and stack names file and
# line; no variable information, which compiles the Beast-heavy tests about 30 % faster
# than -g), no benchmarks.
configure() {  # build-dir, extra cmake args...
  local dir=$1
  shift
  configure_once "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DQOR_BUILD_BENCH=OFF "$@"
}

# Builds everything in a tree, then runs its tests (ctest arguments after the first two).
build_and_test() {  # build-dir, what the tests are, ctest args...
  local dir=$1 what=$2
  shift 2
  time cmake --build "$dir" -j"$jobs"
  stamp "$what"
  time ctest --test-dir "$dir" --output-on-failure -j"${QOR_TEST_JOBS:-2}" "$@"
}

tidy() {
  local dir=${QOR_BUILD_DIR:-$top/build}
  stamp "tidy: formatting of every C++ source"
  (cd "$top" && git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run --Werror)
  stamp "tidy: naming in the core folders (compile commands of $dir)"
  local files
  # clang-tidy's front end (clang 14) cannot read the coroutine code (Boost 1.74 gives
  # clang co_await only through <experimental/coroutine>) nor std::source_location of
  # libstdc++ 12 (fatal): the sources without either are checked.
  mapfile -t files < <(cd "$top" && git ls-files 'proto/*.cpp' 'console/*.cpp' korv-panic/report.cpp \
    sim/options.cpp sim/arm_model.cpp sim/record.cpp | sort)
  # .clang-tidy turns every finding into an error: a finding fails the stage.
  time printf '%s\n' "${files[@]}" | (cd "$top" && xargs -P "$jobs" -n 2 clang-tidy --quiet -p "$dir")
}

noros() {
  local dir=${QOR_NOROS_BUILD_DIR:-$top/build-noros}
  stamp "noros: configure without ROS ($dir)"
  configure_once "$dir" -DQOR_WITH_ROS=OFF
  # Every find_package leaves <Package>_DIR in the cache: none of ROS may be there.
  local ros_found
  ros_found=$(grep -E '^(catkin|roscpp|rosconsole|std_msgs|sensor_msgs|rosgraph_msgs|control_msgs|actionlib|genmsg|gencpp|genpy)_DIR' \
    "$dir/CMakeCache.txt" || true)
  if [ -n "$ros_found" ]; then
    echo "ci-sanitize: the build without ROS looked for ROS packages:"
    echo "$ros_found"
    exit 1
  fi
  build_and_test "$dir" "noros: unit tests"
}

asan() {
  local dir=${QOR_ASAN_BUILD_DIR:-$top/build-asan}
  stamp "asan: configure and build ($dir)"
  configure "$dir" -DQOR_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all -fsanitize=float-cast-overflow" \
    -DCMAKE_C_FLAGS="-fno-sanitize-recover=all"
  # The network fault test judges delivery figures against wall-clock bounds that a
  # 2-core machine running the ASan node misses when it stalls; the normal build runs it.
  # So do the demo script's own tests (signals at moments across its life with a 2 s
  # bound, the table in a terminal, RViz, the docs' links): they test the script, the
  # table and the docs, and the ASan node is exercised by every other test. The motion
  # table holds each target to per-cycle bounds on its arrival time that the slower ASan
  # node misses when the machine stalls; the trajectory action's tests run the same
  # goals, splices and stops under ASan.
  build_and_test "$dir" "asan: every test but the network fault test, the motion table and the demo script's own" \
    -E '^(netfaults|motion_table|demo_background|demo_terminal|demo_rviz|demo_docs_links)$'
}

tsan() {
  local dir=${QOR_TSAN_BUILD_DIR:-$top/build-tsan}
  stamp "tsan: configure and build ($dir)"
  # Asio's fenced blocks use std::atomic_thread_fence, which TSan does not model (g++
  # warns at every use); Asio's scheduler orders its handlers through its mutex anyway.
  configure "$dir" -DQOR_SANITIZE=thread -DCMAKE_CXX_FLAGS="-Wno-tsan"
  local targets=(qor_arm_msgs_gen qornode_arm qorsim_arm runtime_unit_tests)
  time cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
  stamp "tsan: runtime unit tests"
  time "$dir/bin/runtime_unit_tests"
  stamp "tsan: end-to-end tests (label tsan)"
  time ctest --test-dir "$dir" --output-on-failure -j1 -L tsan --no-tests=ignore
}

fuzz() {
  local dir=${QOR_FUZZ_BUILD_DIR:-$top/build-fuzz}
  local seconds=${QOR_FUZZ_SECONDS:-25}
  stamp "fuzz: configure and build ($dir)"
  CC=clang CXX=clang++ configure_once "$dir" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DQOR_FUZZ=ON -DQOR_SANITIZE=address,undefined -DQOR_BUILD_BENCH=OFF -DQOR_BUILD_TESTS=OFF \
    -DQOR_WITH_ROS=OFF
  local targets
  mapfile -t targets < <(cmake --build "$dir" --target help | sed -n 's/^\(fuzz_[a-z_]*\):.*/\1/p' | sort -u)
  time cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
  mkdir -p "$dir/findings"
  for t in "${targets[@]}"; do
    local name=${t#fuzz_}
    local corpus=$dir/corpus/$name seeds=()
    mkdir -p "$corpus"
    case $t in
      fuzz_decode | fuzz_reference) seeds=("$top/fuzz/seeds") ;;
      *) [ -d "$top/fuzz/seeds-$name" ] && seeds=("$top/fuzz/seeds-$name") ;;
    esac
    stamp "fuzz: $t for ${seconds}s"
    # A crash, a sanitizer report or a broken property ends the run with a non-zero
    # status and leaves the input in $dir/findings.
    if ! "$dir/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/findings/$t-" "$corpus" "${seeds[@]}" >"$dir/$t.log" 2>&1; then
      tail -n 60 "$dir/$t.log"
      echo "ci-sanitize: $t found a failure (input kept in $dir/findings)"
      exit 1
    fi
    grep -E '^(#[0-9]+.*DONE|Done [0-9]+ runs|stat::number_of_executed_units)' "$dir/$t.log" | tail -n 2
  done
}

for s in "${stages[@]}"; do
  case $s in
    tidy | noros | asan | tsan | fuzz) "$s" ;;
    *) echo "usage: $0 [tidy|noros|asan|tsan|fuzz ...]" >&2; exit 2 ;;
  esac
done
stamp "done: ${stages[*]}"
