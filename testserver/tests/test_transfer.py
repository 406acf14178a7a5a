"""The test server's own chunker and chunk maps: the cut rule's edge cases and the map's byte format."""

import hashlib

from testserver import transfer


def test_zeros_cut_at_the_maximum_size():
    # Every hash of a run of zeros uses all 64 bits: the mask stays empty, so no earlier cut wins.
    assert transfer.chunks(bytes(2500000)) == [(0, 1024000), (1024000, 1024000), (2048000, 452000)]


def test_short_content_is_one_chunk_and_empty_content_none():
    assert transfer.chunks(b"x" * 128000) == [(0, 128000)]
    assert transfer.chunks(b"") == []


def test_random_content_cuts_between_the_minimum_and_maximum():
    data = transfer.generated({"seed": 5, "size": 3000000})
    cuts = transfer.chunks(data)
    assert sum(n for _, n in cuts) == len(data)
    assert all(128000 <= n <= 1024000 for _, n in cuts[:-1])
    # Content-defined: an edit in one chunk leaves the cuts after the next one where they were.
    edited = data[:10] + b"?" + data[11:]
    assert transfer.chunks(edited)[2:] == cuts[2:]


def test_map_format_and_missing_chunks():
    data = transfer.generated({"seed": 6, "size": 600000})
    m, records = transfer.chunk_map(data)
    assert len(m) == 33 + 36 * len(records) and m[0] == 0
    assert m[-32:] == transfer.blake3_many([m[:-32]])[0]
    at = 1
    for offset, length, digest in records:
        assert int.from_bytes(m[at:at + 4], "little") == length
        assert m[at + 4:at + 36].hex().upper() == digest
        assert transfer.blake3_many([data[offset:offset + length]])[0].hex().upper() == digest
        at += 36
    empty, none = transfer.chunk_map(b"")
    assert none == [] and len(empty) == 33
    assert transfer.missing(records, records) == []
    assert transfer.missing(records + records, []) == records
    assert transfer.md5_upper(b"abc") == hashlib.md5(b"abc").hexdigest().upper()
