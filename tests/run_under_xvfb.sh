#!/usr/bin/env bash
# Runs a command on a private Xvfb display, with Qt drawing through X.
# Exits 77 (ctest: skipped) with a message when no X server can be started.
set -euo pipefail

if ! command -v Xvfb >/dev/null || ! command -v xdpyinfo >/dev/null; then
    echo "SKIPPED: Xvfb or xdpyinfo is not installed (scripts/install-deps.sh installs them)"
    exit 77
fi

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# A display number drawn at random, not the lowest free one: a server that
# is still going away removes its socket files on the way out, even when a
# new server on the same number has just made them, and names kept per
# display (the accessibility bus's socket) would be shared. Xvfb refuses a
# number that is in use; then another is drawn. The display is ours once it
# takes a client and its lock file names our server.
display=""
for _ in $(seq 20); do
    number=$((RANDOM % 30000 + 100))
    Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp -br 2>"$work/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 100); do
        if xdpyinfo -display ":$number" >/dev/null 2>&1 \
            && [ "$(tr -d ' \n' <"/tmp/.X$number-lock" 2>/dev/null)" = "$xvfb_pid" ]; then
            display=":$number"
            break 2
        fi
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
done
if [ -z "$display" ]; then
    echo "SKIPPED: Xvfb could not start:"
    cat "$work/xvfb.log"
    exit 77
fi

DISPLAY="$display" QT_QPA_PLATFORM=xcb "$@"
