"""Opening a directory in each mode the tests compare answers across."""

import os
import shutil

import pytest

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


# An address-space limit cannot hold a process under AddressSanitizer, which reserves terabytes of
# shadow memory up front (scripts/sanitize preloads its runtime).
needs_address_space_limit = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                               reason="address-space limits do not apply under AddressSanitizer")
