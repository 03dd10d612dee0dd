#!/usr/bin/env python3
"""The AI worker the launcher starts on an event and a photo folder.

Usage: ai_worker.py EVENT FOLDER

Loads the embeddings of the event's guests from the event cache under
KESTRION_DATA_DIR, finds and describes every face in every image of FOLDER and
then keeps watching it for new images until SIGTERM or Ctrl-C. A photo is
copied to matches/GUEST/ in the event's folder for each guest it shows (the
guest's embedding lies near one of its faces; face_matcher/matching.py), so a
photo of several guests reaches each of them. Guests whose embedding appears
later are matched against the photos already seen. Progress goes to
state/ai_status.json and logs/worker.log. Nothing is ever deleted.

When KESTRION_WEB_URL is set (and KESTRION_REMOTE_SYNC is not "0"), the
counters and matched photos are also posted to the web application.
"""

import signal
import sys

from face_matcher import locations


def main(argv):
    if len(argv) != 3:
        print("usage: ai_worker.py EVENT FOLDER", file=sys.stderr)
        return 2
    if not locations.is_plain_folder_name(argv[1]):
        print(f"ai_worker: not a plain folder name: event {argv[1]!r}", file=sys.stderr)
        return 2
    from face_matcher.worker import Worker

    worker = Worker(argv[1], argv[2])

    def stop(_signum, _frame):
        worker.stopping = True

    signal.signal(signal.SIGTERM, stop)
    try:
        worker.run()
    except KeyboardInterrupt:
        worker.write_status()
        worker.log("Worker stopped by Ctrl-C")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
