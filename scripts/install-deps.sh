#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Kestrion need,
# and the face matcher's npm packages. Safe to run again: what is already
# installed is left alone.
set -euo pipefail

packages=(
    build-essential cmake pkg-config ca-certificates git
    qt6-base-dev libgl-dev          # Qt 6 Core, Gui, Widgets and the GL headers Qt Gui's CMake files ask for
    libcurl4-openssl-dev libssl-dev # HTTP client; its authorities are parsed once through OpenSSL
    curl                            # the selfie benchmark times the command line next to the launcher
    nlohmann-json3-dev              # JSON reader and writer
    libcpp-httplib-dev              # local HTTP server: stand-in web application and tests
    python3 python3-venv            # the worker interpreter: its venv takes Debian's packages below
    python3-numpy python3-opencv    # the face matcher's arrays and its networks (OpenCV's dnn module)
    python3-onnx                    # converting the face matcher's networks at build time
    qt6-wayland                     # Qt's Wayland platform, for desktop sessions without X
    xvfb xauth x11-utils            # a real X server for the window tests, and xdpyinfo to know when it takes clients
    at-spi2-core dbus-daemon python3-dbus # the activity log read through AT-SPI, as a screen reader reads it
    libxcb1-dev                     # the window test closes the real window through X
    chromium                        # the guest pages' test drives a real browser over its DevTools protocol
    clang libclang-rt-14-dev llvm-14 # libFuzzer with its sanitizer runtimes, and llvm-symbolizer for their stack traces
)
# The Windows pass (scripts/windows.sh): the mingw-w64 cross compilers, Wine to run
# what they build, the host Qt tools (moc, rcc, uic) of the same Qt version.
windows_packages=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
    wine64 wine qt6-base-dev-tools ninja-build xz-utils fonts-dejavu-core
    x11-apps imagemagick                       # the ZIP's program on a private X display, and its screenshot
    nsis                                       # the Windows setup program (cpack -G NSIS)
    openssl                                    # the certificates of the HTTPS servers beside Wine
)
if [ "${KESTRION_WINDOWS:-}" = 1 ]; then
    packages+=("${windows_packages[@]}")
fi
# The face matcher's weights come from the npm registry; a machine may have its own Node.js.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
fi
if [ -n "${KESTRION_EXTRA_PACKAGES:-}" ]; then
    read -r -a extra <<<"$KESTRION_EXTRA_PACKAGES"
    packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm packages of face_matcher/npm, exactly as its lock file names them:
# the weights the build converts, and the JavaScript runtime of the converter's
# agreement test. A copy of the lock file marks an install that finished.
npm_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/face_matcher/npm"
if ! cmp -s "$npm_dir/package-lock.json" "$npm_dir/node_modules/.installed-package-lock.json"; then
    echo "Installing the npm packages of face_matcher/npm"
    (cd "$npm_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$npm_dir/package-lock.json" "$npm_dir/node_modules/.installed-package-lock.json"
fi
