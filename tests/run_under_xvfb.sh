#!/usr/bin/env bash
# Runs a command on a private Xvfb display, with Qt drawing through X.
# Exits 77 (ctest: skipped) with a message when no X server can be started.
set -euo pipefail

if ! command -v Xvfb >/dev/null; then
    echo "SKIPPED: Xvfb is not installed (scripts/install-deps.sh installs it)"
    exit 77
fi

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -br 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -s "$work/display" ]; then
    echo "SKIPPED: Xvfb could not start:"
    cat "$work/xvfb.log"
    exit 77
fi

DISPLAY=":$(tr -d '\n' <"$work/display")" QT_QPA_PLATFORM=xcb "$@"
