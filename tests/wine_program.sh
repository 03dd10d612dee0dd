# Set-up and functions for the tests that start the packaged kestrion.exe under
# Wine on the X display they run on, as an operator would. Sourced: it makes
# the scratch folder work (whose *.log files fail() prints) with a Wine prefix
# of its own in it, a fresh LOCALAPPDATA and a desktop that knows this display,
# and removes both when the caller ends.

work="$(mktemp -d)"
export WINEPREFIX="$work/wine prefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WINEPATH
WINE="$(command -v wine64 || echo /usr/lib/wine/wine64)"
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    for log in "$work"/*.log; do
        [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }
    done
    exit 1
}

# The X window of a top-level window with that title, once it is up; empty when
# none came while the process lived.
wait_for_window() {
    local title="$1" program="$2" window=""
    for _ in $(seq 600); do
        window="$(xwininfo -root -tree 2>/dev/null | grep -m1 "\"$title\":" | awk '{print $1}' || true)"
        [ -n "$window" ] && break
        kill -0 "$program" 2>/dev/null || break
        sleep 0.1
    done
    echo "$window"
}

# Starts PROGRAM.exe as a packaged run with web calls off, checks that its
# window comes up with its icon and that the data tree is made in DATA, saves
# a screenshot when one is asked for, and closes it as the desktop does
# (WM_CLOSE, no /F): it must end with exit code 0.
run_and_close() {
    local exe="$1" data="$2" screenshot="${3:-}"
    KESTRION_REMOTE_SYNC=0 "$WINE" "$exe" >"$work/kestrion.log" 2>&1 &
    local program=$!
    local window
    window="$(wait_for_window Kestrion "$program")"
    [ -n "$window" ] || fail "no window named Kestrion came up from $exe"
    echo "window $window is up"
    # Wine hands the window's icon to the desktop: the title and task bars show it.
    xprop -id "$window" _NET_WM_ICON 2>&1 | grep -q '^_NET_WM_ICON(CARDINAL) = ' || fail "the window has no icon"
    for folder in cache/events state logs; do
        [ -d "$data/$folder" ] || fail "no $folder in $data"
    done
    echo "the data tree is in $data"

    if [ -n "$screenshot" ]; then
        # The first paint follows the window's mapping; wait until its pixels stop changing.
        # Until then the window may not be viewable yet, and xwd refuses it.
        local previous="" stable="" current
        for _ in $(seq 50); do
            if xwd -silent -id "$window" -out "$work/window.xwd" 2>"$work/xwd.log"; then
                current="$(md5sum <"$work/window.xwd")"
                [ "$current" = "$previous" ] && { stable=yes; break; }
                previous="$current"
            fi
            sleep 0.2
        done
        [ -n "$stable" ] || fail "no steady picture of the window"
        convert "xwd:$work/window.xwd" "png:$screenshot" || fail "cannot convert the screenshot"
        echo "screenshot saved to $screenshot"
    fi

    "$WINE" taskkill /IM kestrion.exe >"$work/taskkill.log" 2>&1 || fail "taskkill failed"
    local code=0
    wait "$program" || code=$?
    [ "$code" -eq 0 ] || fail "kestrion.exe ended with exit code $code"
    echo "kestrion.exe closed with exit code 0"
}
