#!/usr/bin/env bash
# Makes the Windows ZIP from this build, unpacks it into a fresh folder whose
# path holds a space and a non-ASCII letter, and starts bin\kestrion.exe under
# Wine as an operator would: a packaged run with web calls off, on the X display
# this runs on (tests/run_under_xvfb.sh), with Windows' own platform plugin. It
# closes the window as the desktop does and expects exit code 0. It also reads
# the program's resources back through the Windows API, and checks that a
# start that fails without any stream shows its reason in a message box.
#   tests/run_under_xvfb.sh tests/windows_zip.sh BUILD_DIR SCREENSHOT.png windows_probe.exe
set -euo pipefail
# Wine opens the unpack folder's "ê" only in a UTF-8 locale, whatever the caller set.
export LC_ALL=C.UTF-8
build="$1"
screenshot="$2"
probe="$3"

# shellcheck source=tests/wine_program.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine_program.sh"

cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work/package" >"$work/cpack.log" 2>&1 || fail "cpack failed"
zip="$(ls "$work"/package/Kestrion-*-win64.zip)" || fail "no Kestrion-VERSION-win64.zip"
version="$(basename "$zip" -win64.zip)"
version="${version#Kestrion-}"
folder="$work/Operator fête"
mkdir -p "$folder"
(cd "$folder" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
app="$(ls -d "$folder"/Kestrion-*-win64)"
echo "unpacked $(basename "$zip") into $folder"

for file in bin/kestrion.exe bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/libcurl.dll \
    bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll \
    bin/platforms/qwindows.dll bin/styles/qwindowsvistastyle.dll ai_worker.py create_embedding.py \
    face_matcher/worker.py face_matcher/helper.py face_matcher/helper_client.py face_matcher/locations.py \
    face_matcher/requirements.txt \
    face_matcher/models/face_detector.onnx face_matcher/models/face_detector_anchors.npy \
    face_matcher/models/face_landmarks.onnx face_matcher/models/face_descriptor.onnx; do
    [ -f "$app/$file" ] || fail "the ZIP has no $file"
done
[ ! -e "$app/bin/kestrion-build-tree" ] || fail "the ZIP holds the build tree's marker"

"$WINE" wineboot -i >"$work/wineboot.log" 2>&1 || fail "wineboot failed"

# What Explorer shows of the program: its version, its icon and its manifest.
"$WINE" "$probe" resources "$app/bin/kestrion.exe" >"$work/resources.log" 2>&1 || fail "cannot read the resources"
tr -d '\r' <"$work/resources.log" >"$work/resources.txt"
for line in "ProductName: Kestrion" "ProductVersion: $version" "FileVersion: $version" "CompanyName: Kestrion" \
    "FileDescription: Kestrion event launcher" "OriginalFilename: kestrion.exe" "Icons: 16 24 32 48 64 256"; do
    grep -qxF "$line" "$work/resources.txt" || fail "the resources lack \"$line\""
done
for part in '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2</dpiAwareness>' \
    '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' '<requestedExecutionLevel level="asInvoker"'; do
    grep -qF "$part" "$work/resources.txt" || fail "the manifest lacks $part"
done
echo "the version, the icon and the manifest read back through the Windows API"

local_app_data="$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local)" || fail "the prefix has no AppData\\Local"
data="$local_app_data/Kestrion"
[ ! -e "$data" ] || fail "$data exists before the first start"

# A start that fails, with no stream at all (as a double-click starts it):
# the reason appears in a message box, and the program ends with code 1 once
# the box is closed. A file where the data folder belongs stops start-up.
: >"$data"
"$WINE" "$probe" start "$app/bin/kestrion.exe" >"$work/start.log" 2>&1 &
program=$!
[ -n "$(wait_for_window Kestrion "$program")" ] || fail "no message box came up for a failed start"
box=""
for _ in $(seq 50); do
    box="$("$WINE" "$probe" dialog Kestrion 2>/dev/null | tr -d '\r')" && break
    sleep 0.2
done
expected="Text: Kestrion cannot start: Cannot create folder C:\\users\\$(basename "$(dirname "$(dirname "$local_app_data")")")\\AppData\\Local\\Kestrion:"
grep -qF "$expected" <<<"$box" || fail "the message box says \"$box\", not \"$expected …\""
"$WINE" taskkill /IM kestrion.exe >"$work/taskkill.log" 2>&1 || fail "taskkill failed"
wait "$program" || fail "the probe could not start kestrion.exe"
grep -qx 'ExitCode: 1' <(tr -d '\r' <"$work/start.log") || fail "a failed start did not end with exit code 1"
rm "$data"
echo "a failed start without streams showed its reason in a message box and ended with code 1"

run_and_close "$app/bin/kestrion.exe" "$data" "$screenshot"
echo "PASS: the ZIP's kestrion.exe ran as a packaged run"
