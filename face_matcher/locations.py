"""The project folder, the launcher's data folder and the folders in it, as text paths.

Only os.path: the embedding script's quick path imports this, and pathlib alone
would add its own imports to every run.
"""

import os

PROJECT_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


def data_dir():
    # Without the variable this is the launcher's development default: the project folder.
    value = os.environ.get("KESTRION_DATA_DIR")
    return os.path.realpath(value) if value is not None else PROJECT_DIR


def is_plain_folder_name(name):
    return name not in ("", ".", "..") and not any(c in name for c in "/\\:")


def state_dir(data):
    return os.path.join(data, "state")


def event_dir(data, event):
    return os.path.join(data, "cache", "events", event)


def guest_dir(data, event, guest):
    return os.path.join(event_dir(data, event), "guests", guest)
