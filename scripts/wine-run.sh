#!/bin/sh
# Runs a cross-built program under Wine with the toolchain's DLLs (Qt, libcurl,
# the mingw runtime) on the Windows PATH, so that nothing is copied beside it.
#   WINEPREFIX=/some/prefix scripts/wine-run.sh TOOLCHAIN_FOLDER program.exe [arguments...]
# It is also the emulator through which ctest runs the Windows tests.
set -e
# Windows file names reach the Linux file system as UTF-8 only in a UTF-8 locale.
export LC_ALL=C.UTF-8
toolchain=$(cd "$1" && pwd)
shift
winpath() { printf 'Z:%s' "$1" | sed 's|/|\\|g'; }
# The mingw runtime's folders, where the compiler finds it, as the install rules ask too.
runtime_dir() {
    file=$(x86_64-w64-mingw32-g++-posix -print-file-name="$1")
    [ -f "$file" ] || { echo "wine-run.sh: the mingw compiler finds no $1" >&2; exit 1; }
    (cd "$(dirname "$file")" && pwd -P)
}
compiler_runtime=$(runtime_dir libstdc++-6.dll)
threads_runtime=$(runtime_dir libwinpthread-1.dll)
WINEPATH="$(winpath "$toolchain/qt6-mingw/bin");$(winpath "$toolchain/curl-mingw/bin");$(winpath "$compiler_runtime");$(winpath "$threads_runtime")${WINEPATH:+;$WINEPATH}"
export WINEPATH
export WINEDEBUG="${WINEDEBUG:--all}"
# Wine passes no Unix QT_* variable to a Windows program; WINEQT_X becomes QT_X inside.
export WINEQT_QPA_PLATFORM="${WINEQT_QPA_PLATFORM:-offscreen}"
# Without a console Qt would send its messages, and QtTest's, to the debugger.
export WINEQT_FORCE_STDERR_LOGGING="${WINEQT_FORCE_STDERR_LOGGING:-1}"
if [ -z "${WINEQT_QPA_FONTDIR:-}" ] && [ -d /usr/share/fonts/truetype/dejavu ]; then
    WINEQT_QPA_FONTDIR="$(winpath /usr/share/fonts/truetype/dejavu)"
    export WINEQT_QPA_FONTDIR
fi
WINE=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
[ -x "$WINE" ] || WINE=wine
exec "$WINE" "$@"
