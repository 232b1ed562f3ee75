#!/usr/bin/env bash
# Runs every benchmark against the programs in $BUILD_DIR (default build), as
# `./dev.sh bench` does after the build. Each script stops by itself; the time limits
# below keep the whole run under 39 minutes. Exit status: 0 every target met, 1 a
# target missed, 2 a benchmark could not run.
set -uo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build}

for helper in bench-peak bench-token bench-parse bench-tiny bench-pages bench-page-server bench-file-server bench-hash; do
  if [ ! -x "$BUILD_DIR/bench/$helper" ]; then
    echo "missing $BUILD_DIR/bench/$helper: build with BUCKETDESK_BENCH=ON first" >&2
    exit 2
  fi
done

worst=0
summary=()
run() {
  local name=$1 limit=$2
  shift 2
  echo "### $name"
  local started=$SECONDS
  timeout --signal=TERM --kill-after=10 "$limit" python3 "$@"
  local status=$?
  local verdict
  case $status in
    0) verdict="targets met" ;;
    1) verdict="TARGETS MISSED" ;;
    124|137) verdict="STOPPED after ${limit}s"; status=2 ;;
    *) verdict="FAILED ($status)"; status=2 ;;
  esac
  summary+=("$name: $verdict in $((SECONDS - started)) s")
  [ "$status" -gt "$worst" ] && worst=$status
}

run listing 240 bench/listing.py
run pages 120 bench/pages.py
run paging 300 bench/paging.py
run upload 330 bench/upload.py
run download 180 bench/download.py
run parallel 180 bench/parallel.py
run sandbox 240 bench/sandbox.py
run folders 600 bench/folders.py
run delete 300 bench/delete.py
run sync 420 bench/sync.py
run transfers 600 bench/transfers.py
run jobs 300 bench/jobs.py
run loop 300 bench/loop.py
run watch 900 bench/watch.py

echo
echo "### summary"
printf '%s\n' "${summary[@]}"
exit "$worst"
