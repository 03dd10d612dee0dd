#!/usr/bin/env bash
# Makes the Windows ZIP from this build, unpacks it into a fresh folder whose
# path holds a space and a non-ASCII letter, and starts bin\kestrion.exe under
# Wine as an operator would: a packaged run with web calls off, on the X display
# this runs on (tests/run_under_xvfb.sh), with Windows' own platform plugin. It
# closes the window as the desktop does and expects exit code 0.
#   tests/run_under_xvfb.sh tests/windows_zip.sh BUILD_DIR [SCREENSHOT.png]
set -euo pipefail
# Wine opens the unpack folder's "ê" only in a UTF-8 locale, whatever the caller set.
export LC_ALL=C.UTF-8
build="$1"
screenshot="${2:-}"

work="$(mktemp -d)"
# A prefix of its own: a fresh LOCALAPPDATA, and a desktop that knows this display.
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

cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work/package" >"$work/cpack.log" 2>&1 || fail "cpack failed"
zip="$(ls "$work"/package/Kestrion-*-win64.zip)" || fail "no Kestrion-VERSION-win64.zip"
folder="$work/Operator fête"
mkdir -p "$folder"
(cd "$folder" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
app="$(ls -d "$folder"/Kestrion-*-win64)"
echo "unpacked $(basename "$zip") into $folder"

for file in bin/kestrion.exe bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/libcurl.dll \
    bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll \
    bin/platforms/qwindows.dll bin/styles/qwindowsvistastyle.dll ai_worker.py create_embedding.py \
    face_matcher/worker.py face_matcher/helper.py face_matcher/requirements.txt \
    face_matcher/models/face_detector.onnx face_matcher/models/face_detector_anchors.npy \
    face_matcher/models/face_landmarks.onnx face_matcher/models/face_descriptor.onnx; do
    [ -f "$app/$file" ] || fail "the ZIP has no $file"
done
[ ! -e "$app/bin/kestrion-build-tree" ] || fail "the ZIP holds the build tree's marker"

"$WINE" wineboot -i >"$work/wineboot.log" 2>&1 || fail "wineboot failed"
local_app_data="$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local)" || fail "the prefix has no AppData\\Local"
data="$local_app_data/Kestrion"
[ ! -e "$data" ] || fail "$data exists before the first start"

KESTRION_REMOTE_SYNC=0 "$WINE" "$app/bin/kestrion.exe" >"$work/kestrion.log" 2>&1 &
program=$!
window=""
for _ in $(seq 600); do
    window="$(xwininfo -root -tree 2>/dev/null | grep -m1 '"Kestrion":' | awk '{print $1}' || true)"
    [ -n "$window" ] && break
    kill -0 "$program" 2>/dev/null || fail "kestrion.exe ended before its window came up"
    sleep 0.1
done
[ -n "$window" ] || fail "no window named Kestrion came up"
echo "window $window is up"

for folder in cache/events state logs; do
    [ -d "$data/$folder" ] || fail "no $folder in $data"
done
echo "the data tree is in LOCALAPPDATA\\Kestrion"

if [ -n "$screenshot" ]; then
    # The first paint follows the window's mapping; wait until its pixels stop changing.
    # Until then the window may not be viewable yet, and xwd refuses it.
    previous=""
    stable=""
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

# A normal close, as the desktop asks: WM_CLOSE, no /F.
"$WINE" taskkill /IM kestrion.exe >"$work/taskkill.log" 2>&1 || fail "taskkill failed"
code=0
wait "$program" || code=$?
[ "$code" -eq 0 ] || fail "kestrion.exe ended with exit code $code"
echo "PASS: kestrion.exe closed with exit code 0"
