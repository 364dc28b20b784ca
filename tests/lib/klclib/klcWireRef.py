#!/usr/bin/python3
"""Reference encoder of Klc chunk headers and control operations, written from the wire tables
with struct alone. Prints one "name hex" line per case; the C++ test builds the same cases with
the library and compares, then cracks these bytes with the library's parsers."""
import struct

LAST, LONG, EXT, EMPTY, CTRL = 0x80, 0x40, 0x20, 0x08, 0x04


def chunk(channel, to_send, max_chunk, ctrl=False, mpt=None):
    n = min(to_send, max_chunk)
    left = to_send - n
    flags = CTRL if ctrl else 0
    exts = []
    if channel >= 256:
        exts.append([1, 0x80, struct.pack(">I", channel)])
    if mpt is not None:
        ack_seq, seq = mpt
        exts.append([2, 0x80, struct.pack(">HH", ack_seq, seq)])
    if exts:
        flags |= EXT
        exts[-1][1] = 0xC0
    if left == 0:
        flags |= LAST
    byte0 = channel if channel < 256 else 0
    if n > 65536:
        flags |= LONG
        fixed = struct.pack(">BBHI", byte0, flags, 0, n - 1)
    elif n == 0:
        flags |= EMPTY
        fixed = struct.pack(">BBH", byte0, flags, 0)
    else:
        fixed = struct.pack(">BBH", byte0, flags, n - 1)
    out = fixed
    for etype, eflags, value in exts:
        out += struct.pack(">BBH", etype, eflags, len(value) - 1) + value
    return out


def init_ext(etype, flags, value, data=b""):
    return struct.pack(">HHI", etype, flags, value) + data


def init_op(op, caps, resync=False, mpt_version=0, policy=None):
    body = init_ext(1, 0x8000, 8, struct.pack(">HHI", 1, 0, 0))
    body += init_ext(1, 0x8000, 8, struct.pack(">HHI", 2, 0, 0))
    body += init_ext(2, 0, 1)
    if op == 3 and caps & 0x80000000:
        body += init_ext(3, 0x8000, 40, struct.pack(">8IHHBBH", *policy))
    if resync:
        body += init_ext(4, 0, mpt_version)
    size = 20 + len(body)
    return struct.pack(">BBHHHIII", op, 0x80, size - 4, 3, 0, caps, 0, size - 20) + body


def open_chan(name, channel, prio, timeout, flags, data=b"", tag=None):
    raw = name.encode()
    if tag is not None:
        raw += b"{" + struct.pack(">IQ", 0, tag) + b"}"
    size = 28 + len(raw) + len(data)
    return struct.pack(">BBHIIIIHBBI", 4, 0x80, size - 4, channel, prio, flags, timeout, 0, 0,
                       len(raw), len(data)) + raw + data


def open_chan_ack(channel, status, data=b""):
    return struct.pack(">BBHIII", 5, 0x80, len(data) + 12, channel, status, len(data)) + data


CASES = [
    ("chunk-1", chunk(5, 1, 1 << 20)),
    ("chunk-65536", chunk(5, 65536, 1 << 20)),
    ("chunk-65537", chunk(5, 65537, 1 << 20)),
    ("chunk-empty-last", chunk(9, 0, 1024)),
    ("chunk-split-first", chunk(7, 1500, 1024)),
    ("chunk-ch255", chunk(255, 10, 1024)),
    ("chunk-ch256", chunk(256, 10, 1024)),
    ("chunk-ch300", chunk(300, 10, 1024)),
    ("chunk-ch255-mpt", chunk(255, 10, 1024, mpt=(0x1234, 0x5678))),
    ("chunk-ch256-mpt", chunk(256, 10, 1024, mpt=(1, 2))),
    ("chunk-ch300-mpt", chunk(300, 10, 1024, mpt=(0xFFFF, 0))),
    ("chunk-ctrl", chunk(3, 4, 1024, ctrl=True)),
    ("ack-1", struct.pack(">BBH", 1, 0, 0)),
    ("ack-65536", struct.pack(">BBH", 1, 0, 0xFFFF)),
    ("init-60", init_op(2, 0x03000000)),
    ("init-68", init_op(2, 0x43000000, resync=True, mpt_version=3)),
    ("initack-108", init_op(3, 0x80000000,
                            policy=(100, 2000, 5, 250, 30, 4000, 20, 120, 3, 4, 0, 1, 9))),
    ("initack-116", init_op(3, 0xC0000000, resync=True, mpt_version=2,
                            policy=(100, 2000, 5, 250, 30, 4000, 20, 120, 3, 4, 0, 1, 9))),
    ("openchan-abc", open_chan("abc", 5, 0x1a000002, 30000, 0)),
    ("openchan-data", open_chan("mks", 258, 0x1a000001, 0, 0x200, b"hello")),
    ("openchan-marker", open_chan("audio", 7, 0x10000003, 0, 0, b"", tag=0x0102030405060708)),
    ("openchanack", open_chan_ack(5, 1, b"no")),
    ("closechan", struct.pack(">BBHII", 7, 0x80, 8, 300, 2)),
    ("closechanack", struct.pack(">BBHII", 8, 0x80, 8, 300, 0)),
    ("closesession", struct.pack(">BBHHI", 11, 0x80, 6, 0, 3)),
    ("rtt", bytes([9, 0, 0, 0])),
    ("rttack", bytes([10, 0, 0, 0])),
]

if __name__ == "__main__":
    for name, data in CASES:
        print(name, data.hex())
