#!/usr/bin/env bash
# Opens the launcher from this source tree (a development run): installs what is
# missing, makes a release build and the virtual environment of the worker
# scripts, and, unless KESTRION_WEB_URL is set, points the launcher at the
# stand-in web application, which stops again when the window is closed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/stages.sh"

# Each stage prints one line; its whole output is kept in build-release/*.log.
build="$root/build-release"
stage "Installing dependencies" "$build/install-deps.log" "$root/scripts/install-deps.sh"

# After the install, which brings xvfb-run.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no display: neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
    echo "The launcher is a desktop window; run this from a desktop session (or under xvfb-run to try it)." >&2
    exit 1
fi
stage "Configuring" "$build/configure.log" \
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKESTRION_STAND_INS=ON
stage "Building" "$build/build.log" cmake --build "$build" --parallel "$(nproc)"

# The launcher runs the worker scripts with venv/bin/python of the project
# folder: a venv on the first python3 of the search path that has NumPy and
# OpenCV (Debian's, which install-deps.sh installs), seeing its packages.
if ! "$root/venv/bin/python" -c 'import numpy, cv2' >/dev/null 2>&1; then
    worker_python="$("$root/scripts/worker-python.sh")"
    stage "Making the worker's virtual environment in venv/" "$build/venv.log" \
        "$worker_python" -m venv --clear --system-site-packages "$root/venv"
fi

# Sample photos written by an earlier version, without faces, are replaced.
samples="$root/samples/photos"
if ! cmp -s "$samples/IMG_1001.jpg" "$root/tools/webapp/samples/photos/IMG_1001.jpg"; then
    rm -rf "$samples"
    stage "Writing sample photos to samples/photos" "$build/sample-photos.log" \
        "$build/tools/webapp/kestrion-webapp" --sample-photos "$samples"
fi

server_pid=""
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        echo "Stopped the stand-in web application."
    fi
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${KESTRION_WEB_URL+set}" ]; then
    server_log="$build/webapp.log"
    "$build/tools/webapp/kestrion-webapp" --data "$root/webapp-data" --host 127.0.0.1 --port 0 >"$server_log" 2>&1 &
    server_pid=$!
    # Its first line is the base URL, written once it listens.
    url=""
    for _ in $(seq 100); do
        url="$(head -n 1 "$server_log")"
        [[ "$url" == http://* ]] && break
        url=""
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$url" ]; then
        echo "run.sh: the stand-in web application did not start:" >&2
        cat "$server_log" >&2
        exit 1
    fi
    export KESTRION_WEB_URL="$url"
    echo "Stand-in web application: $url (its events and selfies are in webapp-data/)"
    # The page buttons open these in the desktop's browser; without one, open them by hand.
    sample_event="harbour-lights-gala"
    echo "Pages of the sample event $sample_event: $url/register?event=$sample_event and $url/event/$sample_event"
fi

echo "Data folder: ${KESTRION_DATA_DIR-$root} (cache/events, state and logs inside it)"
echo "Sample photo folder to choose with \"Browse Folder\": $samples"
"$build/kestrion" "$@"
