"""The embedding script's work: hand the guest to the warm helper, or compute here when it cannot be had.

A run the helper serves imports only this, face_matcher.locations and face_matcher.helper_client.
"""

import sys

from face_matcher import helper_client, locations


def main(argv):
    if len(argv) != 3:
        print("usage: create_embedding.py EVENT GUEST", file=sys.stderr)
        return 2
    event, guest = argv[1], argv[2]
    if not locations.is_plain_folder_name(event) or not locations.is_plain_folder_name(guest):
        print(f"create_embedding: not a plain folder name: event {event!r}, guest {guest!r}", file=sys.stderr)
        return 1
    data = locations.data_dir()
    try:
        ok, text = helper_client.request_starting(data, event, guest)
    except (helper_client.Refused, helper_client.Unreachable):
        ok, text = in_process(data, event, guest)
    if not ok:
        print(f"create_embedding: {text}", file=sys.stderr)
        return 1
    print(f"create_embedding: wrote {text}")
    return 0


def in_process(data, event, guest):
    from face_matcher import embedding, faces

    try:
        return True, str(embedding.create(faces.FaceAnalyzer(), data, event, guest))
    except (embedding.EmbeddingError, OSError) as error:
        return False, str(error)
