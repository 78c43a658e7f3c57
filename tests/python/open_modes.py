"""Opening a directory in each mode the tests compare answers across."""

import shutil

from varnoke import DB

DIRECTORY_MODES = ["writable", "read-only", "paged"]
OPENERS = {"writable": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}


def open_mode(path, mode):
    return OPENERS[mode](path)


def open_copy(path, mode, tmp_path, name="db"):
    """A handle on a copy of the directory (an open may rewrite its files)."""
    copy = str(tmp_path / name)
    shutil.copytree(path, copy)
    return open_mode(copy, mode)
