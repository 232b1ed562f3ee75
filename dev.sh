#!/usr/bin/env bash
# Set-up, build, run and test in one place:
#   ./dev.sh run     check for a display, build the three programs, then open the window
#                    on the local sandbox service
#   ./dev.sh test    build, then run every test
#   ./dev.sh bench   build, then run the benchmarks
#   ./dev.sh check   sanitizers and fuzzing: the whole suite under ASan+UBSan, the HTTP
#                    client, request and sandbox tests under TSan, then every fuzz target
#                    for FUZZ_SECONDS (60) on its seed corpus; any report or crash fails
#   ./dev.sh package build the Debian package bucketdesk_VERSION_amd64.deb (CPack) in
#                    $BUILD_DIR/package, then check its files and run lintian on it
#   ./dev.sh soak [N] build, then run the whole suite N times (10), idle and loaded by
#                    turns (one busy process per core), and print each test that failed
#                    with its count; under taskset it soaks the cores it was given
#   ./dev.sh build   build only
# Missing Debian packages are installed when run as root, otherwise the exact
# apt-get line is printed.
set -euo pipefail
cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libsimdjson-dev libcpp-httplib-dev libboost-dev libsqlite3-dev zlib1g-dev libinih-dev googletest libgtest-dev
  scdoc librsvg2-bin qt6-l10n-tools qt6-tools-dev qtkeychain-qt6-dev libsecret-1-0 libxcb1-dev)
# The validators the install tests run: desktop entry, AppStream metadata, manual pages;
# Qt's own translations, which the test of the Chinese window reads; a Secret Service in a
# D-Bus session of the tests' own (tests/support/withKeyring.sh); an X server of the tests'
# own and its input extension, for the drag out of the window to another X client.
TEST_PACKAGES=(desktop-file-utils appstream man-db groff-base qt6-translations-l10n gnome-keyring dbus dbus-x11 xvfb xauth libxtst-dev)
# CPack's Debian package: dpkg-shlibdeps (dpkg-dev) and file find its dependencies.
PACKAGE_PACKAGES=(dpkg-dev file lintian)
# qt6-translations-l10n: Qt's own dialogs and buttons in the user's language.
RUN_PACKAGES=(fonts-wqy-zenhei qt6-translations-l10n)
BENCH_PACKAGES=(curl python3)
# The soak's load: one busy process per core.
SOAK_PACKAGES=(stress-ng)
# libFuzzer and clang's sanitizer runtimes (a recommendation of clang only); lld links the
# sanitized programs in less than half the time of the default linker.
CHECK_PACKAGES=(clang libclang-rt-14-dev lld)

need() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

configure() {
  need "${BUILD_PACKAGES[@]}"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUCKETDESK_WINDOW=ON -DBUCKETDESK_TESTS=ON -DBUCKETDESK_BENCH=ON >/dev/null
}

build() {
  configure
  cmake --build "$BUILD_DIR"
}

# Only what the demo runs: the window, the tool and the sandbox.
build_programs() {
  configure
  echo "Building the window, bucketdesk-cli and bucketdesk-sandbox in $BUILD_DIR (a first build takes a minute or two)"
  cmake --build "$BUILD_DIR" --target bucketdesk bucketdesk-cli bucketdesk-sandbox
}

# Tests at once: two per core, eight at most. Most tests wait on sockets, timers and child
# processes: one per core keeps a two-core machine less than half busy.
jobs() {
  local n
  n=$(($(nproc) * 2))
  [ "$n" -gt 8 ] && n=8
  echo "$n"
}

# Runs the whole suite `runs` times, idle and loaded by turns (the even runs with one
# busy stress-ng process per core this script may use), each run's output in
# $BUILD_DIR/soak/run-N.log; prints every test that failed, in how many runs and which.
# Fails when any test failed.
soak() {
  local runs=$1 dir=$BUILD_DIR/soak run load stress failed names
  rm -rf "$dir"
  mkdir -p "$dir"
  : >"$dir/failures"
  trap '[ -n "${stress:-}" ] && kill "$stress" 2>/dev/null' EXIT
  for ((run = 1; run <= runs; run++)); do
    load=idle
    stress=
    if ((run % 2 == 0)); then
      load=loaded
      stress-ng --cpu "$(nproc)" --quiet &
      stress=$!
    fi
    local started=$SECONDS
    QT_QPA_PLATFORM=offscreen ctest --test-dir "$BUILD_DIR" -j "$(jobs)" >"$dir/run-$run.log" 2>&1 || true
    if [ -n "$stress" ]; then
      kill "$stress"
      wait "$stress" 2>/dev/null || true
      stress=
    fi
    # ctest's summary names each failed test on a line "  NUMBER - NAME (Failed)".
    names=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) ([A-Za-z ]*)$/\1/p' "$dir/run-$run.log")
    failed=0
    if [ -n "$names" ]; then
      failed=$(wc -l <<<"$names")
      sed "s/\$/ $run/" <<<"$names" >>"$dir/failures"
    fi
    echo "soak: run $run of $runs, $load on $(nproc) cores: $failed failed in $((SECONDS - started)) s ($dir/run-$run.log)"
  done
  if [ ! -s "$dir/failures" ]; then
    echo "soak: $runs runs, no test failed"
    return 0
  fi
  echo "soak: the tests that failed, in how many of $runs runs (odd runs idle, even runs loaded):"
  awk '{run = $NF; $NF = ""; sub(/ $/, ""); count[$0]++; which[$0] = which[$0] " " run}
       END {for (name in count) printf "  %-80s %3d  (runs%s)\n", name, count[name], which[name]}' "$dir/failures" | sort
  return 1
}

# Seconds each fuzz target runs; a developer may shorten it (FUZZ_SECONDS=10 ./dev.sh check).
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
# The HTTP client, request and sandbox tests, the ones with threads of their own.
TSAN_TESTS='^(storage\.(ContentHash|HttpClientTest|RedirectRefusal|RequestsTest|SandboxRequestsTest|NamedUploadTest|SandboxNamedUploadTest|Paging|Modes/Paging|DeleteTest|DownloadTest|SandboxTransferTest|RequestLoop|RetryTest|BlockUploadTest|RangedDownloadTest|RangedAnswers|BatchRequest|TransfersTest|TransferAccounting)\.|sandbox\.|cli\.)'

# Sanitizers write their reports into files under REPORTS, so that a report fails the
# run even where the process that wrote it was a child whose exit status nobody read.
case "$BUILD_DIR" in
  /*) REPORTS=$BUILD_DIR-check-reports ;;
  *) REPORTS=$PWD/$BUILD_DIR-check-reports ;;
esac

no_reports() {
  local found
  found=$(find "$REPORTS" -type f 2>/dev/null | head -20)
  [ -z "$found" ] && return 0
  echo "Sanitizer reports:" >&2
  for report in $found; do
    echo "== $report" >&2
    head -60 "$report" >&2
  done
  return 1
}

# configure_sanitized DIR CC CXX FLAGS LINK_FLAGS [cmake options...]
configure_sanitized() {
  local dir=$1 cc=$2 cxx=$3 flags=$4 link=$5
  shift 5
  # Line tables (-g1) are enough for the reports' file:line and cost a fifth less to build.
  CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld $link" \
    -DBUCKETDESK_BENCH=OFF "$@" >/dev/null
}

check_asan() {
  local started=$SECONDS failed=0
  configure_sanitized "$BUILD_DIR-asan" gcc g++ \
    "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" "" \
    -DBUCKETDESK_WINDOW=ON -DBUCKETDESK_TESTS=ON
  cmake --build "$BUILD_DIR-asan"
  mkdir -p "$REPORTS/asan"
  ASAN_OPTIONS="log_path=$REPORTS/asan/asan:detect_leaks=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="log_path=$REPORTS/asan/ubsan:print_stacktrace=1:halt_on_error=1" \
    QT_QPA_PLATFORM=offscreen ctest --test-dir "$BUILD_DIR-asan" --output-on-failure -j "$(jobs)" || failed=1
  no_reports || failed=1
  echo "check: ASan+UBSan, whole suite: $((SECONDS - started)) s"
  return "$failed"
}

build_tsan() {
  configure_sanitized "$BUILD_DIR-tsan" gcc g++ "-fsanitize=thread" "" -DBUCKETDESK_WINDOW=OFF -DBUCKETDESK_TESTS=ON
  cmake --build "$BUILD_DIR-tsan" --target storage_tests sandbox_tests cli_tests
}

build_fuzz() {
  configure_sanitized "$BUILD_DIR-fuzz" clang clang++ "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
    "-fsanitize=address,undefined" -DBUCKETDESK_WINDOW=OFF -DBUCKETDESK_TESTS=OFF -DBUCKETDESK_FUZZ=ON
  cmake --build "$BUILD_DIR-fuzz" --target fuzzers
}

# The TSan and fuzz trees are built one after the other at the lowest priority while the
# ASan+UBSan tree builds and its suite runs (the suites leave most of the cores idle: the
# tests wait on sockets, timers and child processes). Each build's output and status go to
# $AHEAD/NAME.log and NAME.status; wait_for_tree NAME waits for them.
AHEAD=$REPORTS-ahead
build_ahead() {
  rm -rf "$AHEAD"
  mkdir -p "$AHEAD"
  set -m  # its own process group, which the trap below ends with it
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    export CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)  # one compiler a core: the suites keep their memory
    for tree in tsan fuzz; do
      if "build_$tree" >"$AHEAD/$tree.log" 2>&1; then echo 0; else echo 1; fi >"$AHEAD/$tree.status"
    done
  ) &
  AHEAD_PID=$!
  set +m
  trap 'kill -- -"$AHEAD_PID" 2>/dev/null || true' EXIT
}

wait_for_tree() {
  local tree=$1
  while [ ! -s "$AHEAD/$tree.status" ]; do
    if ! kill -0 "$AHEAD_PID" 2>/dev/null && [ ! -s "$AHEAD/$tree.status" ]; then
      echo "check: the $tree build stopped without a status; its output: $AHEAD/$tree.log" >&2
      return 1
    fi
    sleep 1
  done
  cat "$AHEAD/$tree.log"
  if [ "$(cat "$AHEAD/$tree.status")" != 0 ]; then
    echo "check: the $tree build failed (output above, also in $AHEAD/$tree.log)" >&2
    return 1
  fi
}

check_tsan() {
  local started=$SECONDS failed=0
  wait_for_tree tsan
  mkdir -p "$REPORTS/tsan"
  TSAN_OPTIONS="log_path=$REPORTS/tsan/tsan:halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/support/tsan.supp" \
    ctest --test-dir "$BUILD_DIR-tsan" --output-on-failure -j "$(jobs)" -R "$TSAN_TESTS" || failed=1
  no_reports || failed=1
  echo "check: TSan, HTTP client, request, sandbox and tool tests: $((SECONDS - started)) s"
  return "$failed"
}

# Runs every fuzz target for FUZZ_SECONDS on a copy of its seed corpus, as many at
# once as there are cores, and prints what each reached.
check_fuzz() {
  local started=$SECONDS dir=$BUILD_DIR-fuzz
  # Every build is done before the fuzzers run, so that each has its core to itself.
  wait_for_tree fuzz
  local targets=() failed=0 running=0
  for corpus in fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
  rm -rf "$dir/runs"
  for target in "${targets[@]}"; do
    mkdir -p "$dir/runs/$target/corpus" "$dir/runs/$target/crashes"
    ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "$dir/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 \
      -artifact_prefix="$dir/runs/$target/crashes/" "$dir/runs/$target/corpus" "fuzz/corpus/$target" \
      >"$dir/runs/$target/log" 2>&1 &
    running=$((running + 1))
    if [ "$running" -ge "$(nproc)" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  printf '%-14s %10s %8s %8s %8s\n' target runs cov ft corpus
  for target in "${targets[@]}"; do
    local log=$dir/runs/$target/log
    local done_line runs
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    printf '%-14s %10s %8s %8s %8s\n' "$target" "${runs:-?}" \
      "$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")" \
      "$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")" \
      "$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")"
    if [ -z "$done_line" ] || [ -n "$(ls -A "$dir/runs/$target/crashes")" ]; then
      echo "fuzz_$target failed; its log: $log" >&2
      tail -40 "$log" >&2
      failed=1
    fi
  done
  echo "check: fuzzing, ${#targets[@]} targets of $FUZZ_SECONDS s: $((SECONDS - started)) s"
  return "$failed"
}

case "${1:-}" in
  build)
    build
    ;;
  test)
    need "${TEST_PACKAGES[@]}"
    build
    QT_QPA_PLATFORM=offscreen ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(jobs)"
    ;;
  check)
    need "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${CHECK_PACKAGES[@]}"
    rm -rf "$REPORTS"
    build_ahead
    check_asan
    check_tsan
    check_fuzz
    ;;
  run)
    scripts/run-demo.sh --display-check
    need "${RUN_PACKAGES[@]}"
    build_programs
    exec scripts/run-demo.sh
    ;;
  package)
    need "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
    configure
    cmake --build "$BUILD_DIR" --target bucketdesk bucketdesk-cli bucketdesk-sandbox bucketdesk-docs bucketdesk-icons
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
    rm -rf "$BUILD_DIR/package"
    (cd "$BUILD_DIR" && cpack -G DEB -B "$PWD/package")
    deb=$BUILD_DIR/package/bucketdesk_${version}_amd64.deb
    dpkg-deb -c "$deb"
    tests/install/install_test.sh package "$BUILD_DIR" . "$version" "$deb"
    echo "package: $deb"
    ;;
  soak)
    need "${TEST_PACKAGES[@]}" "${SOAK_PACKAGES[@]}"
    build
    soak "${2:-10}"
    ;;
  bench)
    need "${BENCH_PACKAGES[@]}"
    build
    exec bench/run-all.sh
    ;;
  *)
    echo "usage: ./dev.sh run | test | check | package | bench | soak [N] | build" >&2
    exit 2
    ;;
esac
