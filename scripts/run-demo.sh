#!/usr/bin/env bash
# The demo: the local sandbox service and the window on it. ./dev.sh run calls it after
# the build, with BUILD_DIR naming the build (default build/).
#   scripts/run-demo.sh --display-check   only checks for a display (what ./dev.sh run
#                                         does before it builds)
#   BUCKETDESK_SANDBOX_LISTEN   the sandbox's address (default 127.0.0.1:9400)
set -euo pipefail
cd "$(dirname "$0")/.."

SOURCE_DIR=$PWD
BUILD_DIR=$(realpath -m -- "${BUILD_DIR:-build}")
SANDBOX=$BUILD_DIR/src/sandbox/bucketdesk-sandbox
WINDOW=$BUILD_DIR/src/app/bucketdesk
CLI=$BUILD_DIR/src/cli/bucketdesk-cli
DEMO_DIR=${XDG_DATA_HOME:-$HOME/.local/share}/bucketdesk
DATA=$DEMO_DIR/sandbox
LISTEN=${BUCKETDESK_SANDBOX_LISTEN:-127.0.0.1:9400}
UPLOAD=${BUCKETDESK_UPLOAD_FILE:-'d:\tt.txt'}
case $UPLOAD in
  /*) UPLOAD_PATH=$UPLOAD ;;
  *) UPLOAD_PATH=$DEMO_DIR/$UPLOAD ;;
esac

say() { printf 'run-demo: %s\n' "$*" >&2; }
fail() {
  printf 'run-demo: %s\n' "$*" >&2
  exit 1
}

# The window runs in the demo folder, so that the upload path (d:\tt.txt) lies there
# and not in the source tree.
mkdir -p "$DEMO_DIR"
cd "$DEMO_DIR"
if [ ! -e "$UPLOAD" ]; then
  printf 'A sample file from the Bucketdesk demo, written %s.\n' "$(date -u '+%Y-%m-%d %H:%M:%S UTC')" >"$UPLOAD"
  say "wrote a sample file to upload: $UPLOAD_PATH"
fi

# The value of key in the settings file config; empty when it has none.
setting() { sed -n "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*//p" "$1" 2>/dev/null | head -n 1; }

# Without a display the window cannot open; the same with the command-line tool, in
# commands that work as printed, also on a fresh clone (configured first).
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  CONFIG=$DATA/client.ini
  # The tool goes to the address the sandbox serves, whatever client.ini names.
  hosts=""
  if { [ -f "$CONFIG" ] && [ "$(setting "$CONFIG" list_host)" != "$LISTEN" ]; } ||
    { [ ! -f "$CONFIG" ] && [ "$LISTEN" != 127.0.0.1:9400 ]; }; then
    hosts="BUCKETDESK_LIST_HOST=$LISTEN BUCKETDESK_UPLOAD_HOST=$LISTEN "
  fi
  {
    printf 'run-demo: there is no display (DISPLAY and WAYLAND_DISPLAY are empty, QT_QPA_PLATFORM is\n'
    printf 'not set), so the window cannot open. The same with the command-line tool:\n\n'
    printf '  cmake -S %s -B %s -G Ninja -DCMAKE_BUILD_TYPE=Release\n' "$SOURCE_DIR" "$BUILD_DIR"
    printf '  cmake --build %s --target bucketdesk-cli bucketdesk-sandbox\n' "$BUILD_DIR"
    [ -f "$CONFIG" ] || printf '  %s init --data %s\n' "$SANDBOX" "$DATA"
    cat <<EOF
  $SANDBOX serve --data $DATA --listen $LISTEN &
  sleep 1
  cd $DEMO_DIR
  $hosts$CLI --config $CONFIG list
  $hosts$CLI --config $CONFIG upload '$UPLOAD'
  kill %1
EOF
  } >&2
  exit 1
fi
[ "${1:-}" = --display-check ] && exit 0

for program in "$SANDBOX" "$WINDOW"; do
  [ -x "$program" ] || fail "$program is missing; build first: ./dev.sh build"
done

# The account is made once; client.ini is written again only when it is gone.
if [ -f "$DATA/client.ini" ]; then
  CONFIG=$DATA/client.ini
else
  init_output=$("$SANDBOX" init --data "$DATA") || fail "bucketdesk-sandbox init failed"
  printf '%s\n' "$init_output"
  CONFIG=$(printf '%s\n' "$init_output" | tail -n 1)
fi

# Prints the pid of a sandbox that already serves DATA on LISTEN.
running_sandbox() {
  local data entry pid i dir listen
  local -a args
  data=$(realpath -m -- "$DATA")
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    # A process may end between the listing and the read; its error is not the user's.
    { mapfile -d '' args <"$entry/cmdline"; } 2>/dev/null || continue
    [ "${#args[@]}" -ge 4 ] && [ "$(basename -- "${args[0]}")" = bucketdesk-sandbox ] && [ "${args[1]}" = serve ] ||
      continue
    dir="" listen=127.0.0.1:9400
    for ((i = 2; i + 1 < ${#args[@]}; i++)); do
      case ${args[i]} in
        --data) dir=${args[i + 1]} ;;
        --listen) listen=${args[i + 1]} ;;
      esac
    done
    [ -n "$dir" ] && [ "$listen" = "$LISTEN" ] || continue
    [ "$(cd "$entry/cwd" 2>/dev/null && realpath -m -- "$dir")" = "$data" ] || continue
    echo "$pid"
    return 0
  done
  return 1
}

SERVE_PID=""
RUN_DIR=$(mktemp -d)
stop_sandbox() {
  if [ -n "$SERVE_PID" ]; then
    if kill -TERM "$SERVE_PID" 2>/dev/null; then
      wait "$SERVE_PID" 2>/dev/null || true
      say "stopped the sandbox"
    else
      wait "$SERVE_PID" 2>/dev/null || true
      say "the sandbox had already stopped; see $DEMO_DIR/sandbox.log"
    fi
  fi
  rm -rf "$RUN_DIR"
}
trap stop_sandbox EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if other=$(running_sandbox); then
  ADDRESS=$LISTEN
  say "using the sandbox already serving $DATA on $ADDRESS (pid $other); it keeps running"
else
  "$SANDBOX" serve --data "$DATA" --listen "$LISTEN" >"$RUN_DIR/out" 2>>"$DEMO_DIR/sandbox.log" &
  SERVE_PID=$!
  for _ in $(seq 100); do
    grep -q '^listening on ' "$RUN_DIR/out" && break
    if ! kill -0 "$SERVE_PID" 2>/dev/null; then
      SERVE_PID=""
      cat "$DEMO_DIR/sandbox.log" >&2
      fail "the sandbox could not listen on $LISTEN. If another program holds that address, stop it" \
        "or choose another one: BUCKETDESK_SANDBOX_LISTEN=127.0.0.1:9401 ./dev.sh run"
    fi
    sleep 0.1
  done
  grep -q '^listening on ' "$RUN_DIR/out" || fail "the sandbox did not start within 10 s; see $DEMO_DIR/sandbox.log"
  ADDRESS=$(sed -n 's|^listening on http://||p' "$RUN_DIR/out" | head -n 1)
  say "sandbox serving $DATA on $ADDRESS (request log: $DEMO_DIR/sandbox.log)"
fi

# text percent-encoded as a URL path segment, as the sandbox's init writes a bucket.
url_segment() {
  local LC_ALL=C text=$1 out="" c i  # byte by byte
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      [A-Za-z0-9._~-]) out+=$c ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}
BUCKET=$(setting "$CONFIG" bucket)

# client.ini names the address the sandbox serves, so that the tool's commands with
# --config reach it too; the file keeps its mode (it holds the secret key).
point_config_at() {
  local address=$1 key value updated
  updated=$(mktemp "$CONFIG.XXXXXX")
  cp -p -- "$CONFIG" "$updated"
  for key in list_host upload_host manage_host download_url; do
    value=$address
    [ "$key" = download_url ] && value="http://$address/download/$(url_segment "$BUCKET")"
    if grep -q "^[[:space:]]*$key[[:space:]]*=" "$updated"; then
      sed -i "s|^[[:space:]]*$key[[:space:]]*=.*|$key = $value|" "$updated"
    else
      printf '%s = %s\n' "$key" "$value" >>"$updated"
    fi
  done
  if cmp -s -- "$CONFIG" "$updated"; then
    rm -f -- "$updated"
  else
    mv -f -- "$updated" "$CONFIG"
    say "pointed $CONFIG at $address"
  fi
}
point_config_at "$ADDRESS"

say "opening the window; it uploads $UPLOAD_PATH"
# The sandbox's account and address, whatever the environment says otherwise; a
# client.ini written before deletes and downloads existed gets their endpoints too.
status=0
env -u BUCKETDESK_BUCKET -u BUCKETDESK_ACCESS_KEY -u BUCKETDESK_SECRET_KEY \
  BUCKETDESK_CONFIG="$CONFIG" BUCKETDESK_LIST_HOST="$ADDRESS" BUCKETDESK_UPLOAD_HOST="$ADDRESS" \
  BUCKETDESK_MANAGE_HOST="$ADDRESS" BUCKETDESK_DOWNLOAD_URL="http://$ADDRESS/download/$(url_segment "$BUCKET")" \
  "$WINDOW" || status=$?
exit "$status"
