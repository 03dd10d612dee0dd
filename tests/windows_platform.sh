#!/usr/bin/env bash
# Runs a cross-built test under Wine with Qt's Windows platform plugin, so
# that its windows are real Windows windows, drawn on the X display this runs
# on (tests/run_under_xvfb.sh). It gets a Wine prefix of its own: a prefix's
# desktop lives on one display, and the other Wine tests share theirs.
#   tests/run_under_xvfb.sh tests/windows_platform.sh EMULATOR... program.exe [arguments...]
set -euo pipefail
work="$(mktemp -d)"
export WINEPREFIX="$work/wine prefix"
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
WINEQT_QPA_PLATFORM=windows "$@"
