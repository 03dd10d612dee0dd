#!/usr/bin/env bash
# Cross-builds Kestrion and its portable tests for 64-bit Windows, runs those
# tests under Wine (in a Wine prefix of this build's own), and makes the Windows
# ZIP and setup program: build-windows/Kestrion-VERSION-win64.zip and .exe.
#
# The Qt and libcurl built for Windows come from KESTRION_MINGW_TOOLCHAIN: the
# toolchain tarball or its unpacked folder. Without it the script builds them
# from Debian's source packages (scripts/rebuild-toolchain.sh, some minutes) and
# keeps them in the cache folder, KESTRION_CACHE_DIR or ~/.cache/kestrion.
set -euo pipefail
# Wine turns Windows file names into Unix ones in the locale's character set:
# without a UTF-8 locale a path with "ê" cannot be opened (c0000135). A fresh
# machine sets none, so the pass sets its own.
export LC_ALL=C.UTF-8
unset LANGUAGE
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-windows"
cache="${KESTRION_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrion}"
jobs="${KESTRION_JOBS:-$(nproc)}"
KESTRION_WINDOWS=1 "$root/scripts/install-deps.sh"

# Unpacks a toolchain tarball once into the cache, keyed by its size and time.
unpacked_toolchain() {
    local tarball="$1"
    local key
    key="$(stat -c '%s-%Y' "$tarball")"
    local folder="$cache/toolchain-$key"
    if [ ! -f "$folder/kestrion-mingw-toolchain/qt6-mingw/lib/cmake/Qt6/Qt6Config.cmake" ]; then
        echo "Unpacking $tarball into $folder" >&2
        rm -rf "$folder"
        mkdir -p "$folder"
        tar -xJf "$tarball" -C "$folder"
    fi
    echo "$folder/kestrion-mingw-toolchain"
}

given="${KESTRION_MINGW_TOOLCHAIN:-}"
if [ -n "$given" ] && [ -d "$given" ]; then
    toolchain="$(cd "$given" && pwd)"
elif [ -n "$given" ]; then
    [ -f "$given" ] || { echo "KESTRION_MINGW_TOOLCHAIN names no file or folder: $given" >&2; exit 1; }
    toolchain="$(unpacked_toolchain "$(cd "$(dirname "$given")" && pwd)/$(basename "$given")")"
else
    tarball="$cache/kestrion-mingw-toolchain.tar.xz"
    if [ ! -f "$tarball" ]; then
        echo "No KESTRION_MINGW_TOOLCHAIN: building the toolchain from Debian's source packages into $cache"
        mkdir -p "$cache"
        ROOT="$cache/toolchain-build" JOBS="$jobs" OUT="$tarball.partial" "$root/scripts/rebuild-toolchain.sh"
        mv "$tarball.partial" "$tarball"
        rm -rf "$cache/toolchain-build"
    fi
    toolchain="$(unpacked_toolchain "$tarball")"
fi
[ -f "$toolchain/qt6-mingw/lib/cmake/Qt6/Qt6Config.cmake" ] || { echo "No Qt for Windows in $toolchain" >&2; exit 1; }
echo "Toolchain: $toolchain"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRION_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-toolchain.cmake" -DKESTRION_MINGW_ROOT="$toolchain" >/dev/null
cmake --build "$build" --parallel "$jobs"

# A prefix of this build's own, never the user's. One persistent wineserver
# spares each test the server's start; the first program of a prefix starts
# Wine's desktop process, which would hold the pipe of the test that started it.
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# A server left by an earlier run that was stopped would refuse a second one.
wineserver -k 2>/dev/null || true
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine64="$(command -v wine64 || echo /usr/lib/wine/wine64)"
"$wine64" wineboot -i >/dev/null 2>&1
"$root/scripts/wine-run.sh" "$toolchain" "$build/tests/test_json_text.exe" -functions >/dev/null 2>&1 </dev/null

ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600

(cd "$build" && cpack -G "ZIP;NSIS" -B "$build" >/dev/null)
echo "Windows ZIP: $(ls "$build"/Kestrion-*-win64.zip)"
echo "Windows setup program: $(ls "$build"/Kestrion-*-win64.exe)"
