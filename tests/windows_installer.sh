#!/usr/bin/env bash
# Makes the Windows setup program from this build (cpack -G NSIS) and goes the
# operator's way with it under Wine, on the X display this runs on: a silent
# install into a folder whose path holds a space and a non-ASCII letter, a
# packaged run of the installed program, an upgrade over it that keeps the venv
# and the data folder, and a silent uninstall that removes the program and its
# shortcut but leaves the venv the operator made and the data folder.
#   tests/run_under_xvfb.sh tests/windows_installer.sh BUILD_DIR
set -euo pipefail
# Wine opens "Prüfung" only in a UTF-8 locale, whatever the caller set.
export LC_ALL=C.UTF-8
build="$1"

# shellcheck source=tests/wine_program.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine_program.sh"

cpack --config "$build/CPackConfig.cmake" -G NSIS -B "$work/package" >"$work/cpack.log" 2>&1 || fail "cpack -G NSIS failed"
setup="$(ls "$work"/package/Kestrion-*-win64.exe)" || fail "no Kestrion-VERSION-win64.exe"
echo "made $(basename "$setup")"
"$WINE" wineboot -i >"$work/wineboot.log" 2>&1 || fail "wineboot failed"

# The setup program takes "/D=" unquoted, as the rest of its command line;
# cmd hands that line over exactly as written.
target='C:\Kestrion Prüfung\Kestrion'
drive_c="$WINEPREFIX/drive_c"
installed="$drive_c/Kestrion Prüfung/Kestrion"
setup_windows="Z:$(sed 's|/|\\|g' <<<"$setup")"
"$WINE" cmd /c "$setup_windows /S /D=$target" >"$work/install.log" 2>&1 || fail "the silent install failed"
for file in bin/kestrion.exe bin/Qt6Core.dll bin/libcurl.dll bin/platforms/qwindows.dll ai_worker.py \
    create_embedding.py Uninstall.exe; do
    [ -f "$installed/$file" ] || fail "the install has no $file"
done
[ ! -e "$installed/bin/kestrion-build-tree" ] || fail "the install holds the build tree's marker"
user_folder="$(ls -d "$drive_c"/users/*/AppData)" || fail "the prefix has no AppData"
shortcut="$user_folder/Roaming/Microsoft/Windows/Start Menu/Programs/Kestrion/Kestrion.lnk"
[ -f "$shortcut" ] || fail "no Start-menu shortcut at $shortcut"
echo "installed into $target, with a Start-menu shortcut"

data="$user_folder/Local/Kestrion"
run_and_close "$installed/bin/kestrion.exe" "$data"

# The operator's venv and data, which an upgrade and an uninstall keep.
mkdir -p "$installed/venv/Scripts"
echo "the operator's interpreter" >"$installed/venv/Scripts/python.exe"
echo "a record" >"$data/cache/events/keep.json"
"$WINE" cmd /c "$setup_windows /S" >"$work/upgrade.log" 2>&1 || fail "the silent upgrade failed"
[ -f "$installed/bin/kestrion.exe" ] || fail "the upgrade did not go where the earlier version lies"
[ ! -e "$drive_c/users/$(basename "$(dirname "$user_folder")")/AppData/Local/Programs/Kestrion" ] \
    || fail "the upgrade installed a second copy in the default folder"
grep -q "the operator's interpreter" "$installed/venv/Scripts/python.exe" || fail "the upgrade lost the venv"
grep -q "a record" "$data/cache/events/keep.json" || fail "the upgrade touched the data folder"
echo "the upgrade kept the venv and the data folder"

# The uninstaller copies itself away and removes the folder it came from.
"$WINE" "$installed/Uninstall.exe" /S >"$work/uninstall.log" 2>&1 || fail "the silent uninstall failed"
for _ in $(seq 300); do
    [ -e "$installed/Uninstall.exe" ] || break
    sleep 0.1
done
for file in bin/kestrion.exe bin/Qt6Core.dll bin/platforms ai_worker.py Uninstall.exe; do
    [ ! -e "$installed/$file" ] || fail "the uninstall left $file"
done
[ ! -e "$shortcut" ] || fail "the uninstall left the Start-menu shortcut"
grep -q "the operator's interpreter" "$installed/venv/Scripts/python.exe" || fail "the uninstall removed the venv"
for folder in cache/events state logs; do
    [ -d "$data/$folder" ] || fail "the uninstall removed $folder from the data folder"
done
grep -q "a record" "$data/cache/events/keep.json" || fail "the uninstall touched the data folder"
echo "PASS: the uninstall removed the program and its shortcut, and kept the venv and the data folder"
