#!/usr/bin/env python3
"""Makes one guest's embedding for the launcher.

Usage: create_embedding.py EVENT GUEST

Reads cache/events/EVENT/guests/GUEST/selfie.jpg under KESTRION_DATA_DIR,
finds the largest face in it and writes that face's 128-value descriptor
beside it as embedding.npy (NumPy format, float32), through a temporary file
and a rename. A selfie without a face, or one that is no image, gets no
embedding.npy but one line on stderr naming the guest and the reason, and
exit status 1; the launcher runs the script again at its next synchronisation.

The work goes to the data folder's warm helper (face_matcher/helper.py), which
this run starts when none is running, so that a run imports neither NumPy nor
OpenCV and loads no network; a run that cannot reach a helper does it itself.
"""

import sys

from face_matcher import embedding_run

if __name__ == "__main__":
    sys.exit(embedding_run.main(sys.argv))
