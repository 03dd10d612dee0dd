#!/usr/bin/env bash
# Prints the first python3 on the search path that has NumPy and OpenCV: the
# interpreter the worker's venv is made from (Debian's, from install-deps.sh).
for candidate in $(type -ap python3); do
    if "$candidate" -c 'import numpy, cv2' >/dev/null 2>&1; then
        echo "$candidate"
        exit 0
    fi
done
echo "no python3 on the search path has NumPy and OpenCV (python3-numpy, python3-opencv)" >&2
exit 1
