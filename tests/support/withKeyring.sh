#!/bin/sh
# Runs a command in a D-Bus session of its own that has a Secret Service: gnome-keyring's
# daemon with its login keyring created and unlocked by a test password. HOME and the XDG
# folders point into a temporary folder, removed afterwards. Needs no desktop session and
# works as root.
# Usage: withKeyring.sh COMMAND [ARG...]
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/bucketdesk-keyring.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -m 700 "$root/run"
export HOME="$root" XDG_RUNTIME_DIR="$root/run" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
  XDG_CACHE_HOME="$root/cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- sh -c '
  printf %s bucketdesk-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' withKeyring "$@"
