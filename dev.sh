#!/usr/bin/env bash
# Set-up, build, run and test in one place:
#   ./dev.sh run     check for a display, build the three programs, then open the window
#                    on the local sandbox service
#   ./dev.sh test    build, then run every test
#   ./dev.sh bench   build, then run the benchmarks
#   ./dev.sh build   build only
# Missing Debian packages are installed when run as root, otherwise the exact
# apt-get line is printed.
set -euo pipefail
cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libcpp-httplib-dev libboost-dev libsqlite3-dev libinih-dev googletest libgtest-dev)
RUN_PACKAGES=(fonts-wqy-zenhei)
BENCH_PACKAGES=(curl python3)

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

jobs() {
  local n
  n=$(nproc)
  [ "$n" -gt 8 ] && n=8
  echo "$n"
}

case "${1:-}" in
  build)
    build
    ;;
  test)
    build
    QT_QPA_PLATFORM=offscreen ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(jobs)"
    ;;
  run)
    scripts/run-demo.sh --display-check
    need "${RUN_PACKAGES[@]}"
    build_programs
    exec scripts/run-demo.sh
    ;;
  bench)
    need "${BENCH_PACKAGES[@]}"
    build
    exec bench/run-all.sh
    ;;
  *)
    echo "usage: ./dev.sh run | test | bench | build" >&2
    exit 2
    ;;
esac
