#!/usr/bin/env bash
# Runs the login tests that need a locked keyring in a D-Bus session and a keyring of their own, so locking it
# touches nothing else. usage: locked_keyring.sh <core_tests>
set -euo pipefail
tests=$1
command -v gnome-keyring-daemon >/dev/null && command -v dbus-run-session >/dev/null || {
  echo "SKIP: gnome-keyring-daemon and dbus-run-session are needed"
  exit 77
}
work=$(mktemp -d /tmp/zembra-keyring.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME="$work" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/share" ZEMBRA_TEST_LOCKED_KEYRING=1
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
# The keyring ends with the session's bus.
dbus-run-session -- bash -c '
  printf "zembra-locked" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$0" --gtest_filter="LoginToken.a_locked_keyring_*"' "$tests" 2>"$work/session.log" || {
  status=$?
  cat "$work/session.log" >&2
  exit "$status"
}
