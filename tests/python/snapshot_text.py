"""snapshot.json's text closes with the CRC-32 of the text before it. Tests that edit a record inside
it on purpose, to reach the checks of that record, seal the edited text again (`resealed`); tests
that make a snapshot as an older build wrote it leave the checksum out too (`unsealed`)."""

import re
import zlib

HEADER = 16
CHECK = re.compile(rb',"crc32":(\d{1,10})\}\s*$')


def resealed(data):
    """The bytes of a snapshot file (header included) with the checksum of its edited text; a file
    whose text no longer closes with one (cut short) as it is."""
    found = CHECK.search(data, HEADER)
    if not found:
        return data
    return data[:found.start()] + b',"crc32":%d}' % zlib.crc32(data[HEADER:found.start()])


def unsealed(data):
    """The bytes of a snapshot file without its checksum, as written before it was recorded."""
    found = CHECK.search(data, HEADER)
    assert found, "the snapshot closes with its checksum"
    return data[:found.start()] + b"}"
