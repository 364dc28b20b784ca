#!/usr/bin/python3
"""Dissects the Klc traffic of a capture, written from the wire tables alone.

Usage: klcDissect.py CAPTURE AGENT_PORT

tshark extracts the TCP payloads; each direction's byte stream is cut into chunks (4- or 8-byte
header, extensions), chunks are joined into messages per channel, and channel 0 messages are
decoded as control operations. Prints one line per control operation and, per direction and data
channel, "data DIR CHANNEL MESSAGES BYTES SHA1" with the SHA-1 of the channel's payload in order.
DIR is "c2s" (from the client towards the agent's AGENT_PORT) or "s2c". Exits non-zero on a malformed stream.
"""
import hashlib
import struct
import subprocess
import sys

LAST, LONG, EXT, EMPTY = 0x80, 0x40, 0x20, 0x08
OPS = {1: "ACK", 2: "INIT", 3: "INIT_ACK", 4: "OPEN_CHAN", 5: "OPEN_CHAN_ACK", 7: "CLOSE_CHAN",
       8: "CLOSE_CHAN_ACK", 9: "RTT", 10: "RTT_ACK", 11: "CLOSE_SESSION"}


def streams(capture, agent_port):
    """Each direction's bytes in TCP sequence order: packets captured out of order or twice are
    put back in place by their sequence numbers; a gap is an error."""
    out = subprocess.run(
        ["tshark", "-r", capture, "-Y", "tcp.len > 0", "-T", "fields", "-e", "tcp.srcport",
         "-e", "tcp.seq_raw", "-e", "tcp.payload"],
        check=True, capture_output=True, text=True).stdout
    segments = {"c2s": [], "s2c": []}
    for line in out.splitlines():
        if not line.strip():
            continue
        port, seq, payload = line.split("\t")
        direction = "s2c" if int(port) == agent_port else "c2s"
        segments[direction].append((int(seq), bytes.fromhex(payload.replace(":", ""))))
    data = {}
    for direction, segs in segments.items():
        stream = bytearray()
        if segs:
            base = min(seq for seq, _ in segs)
            segs.sort(key=lambda s: (s[0] - base) % (1 << 32))
            expected = 0
            for seq, payload in segs:
                offset = (seq - base) % (1 << 32)
                if offset > expected:
                    raise ValueError("%s: %d bytes missing at %d" % (direction, offset - expected,
                                                                      expected))
                if offset + len(payload) > expected:
                    stream += payload[expected - offset:]
                    expected = offset + len(payload)
        data[direction] = stream
    return data


def chunks(stream):
    pos = 0
    while pos < len(stream):
        if len(stream) - pos < 4:
            raise ValueError("stream ends inside a chunk header")
        channel, flags, short = struct.unpack_from(">BBH", stream, pos)
        pos += 4
        if flags & LONG:
            (length,) = struct.unpack_from(">I", stream, pos)
            length += 1
            pos += 4
        elif flags & EMPTY:
            length = 0
        else:
            length = short + 1
        while flags & EXT:
            etype, eflags, elen = struct.unpack_from(">BBH", stream, pos)
            pos += 4
            value = b""
            if eflags & 0x80:
                value = bytes(stream[pos:pos + elen + 1])
                pos += elen + 1
            if etype == 1:
                (channel,) = struct.unpack(">I", value[:4])
            if eflags & 0x40:
                break
        if pos + length > len(stream):
            raise ValueError("stream ends inside a chunk")
        yield channel, flags, bytes(stream[pos:pos + length])
        pos += length


def control(direction, msg):
    code, cflags, value = struct.unpack_from(">BBH", msg, 0)
    name = OPS.get(code, "OP%d" % code)
    body = msg[4:]
    if code in (2, 3):
        major, minor, caps = struct.unpack_from(">HHI", body, 0)
        return "%s %s ver %d.%d caps 0x%08x" % (direction, name, major, minor, caps)
    if code == 4:
        cid, prio, flags, timeout = struct.unpack_from(">IIII", body, 0)
        nlen = body[19]
        (ilen,) = struct.unpack_from(">I", body, 20)
        chan = body[24:24 + nlen].decode()
        return "%s %s id %d name %s prio 0x%08x init %d" % (direction, name, cid, chan, prio, ilen)
    if code == 5:
        cid, status, dlen = struct.unpack_from(">III", body, 0)
        return "%s %s id %d status %d data %d" % (direction, name, cid, status, dlen)
    if code in (7, 8):
        cid, reason = struct.unpack_from(">II", body, 0)
        return "%s %s id %d reason %d" % (direction, name, cid, reason)
    if code == 1:
        return None  # acknowledgements are counted, not listed
    return "%s %s" % (direction, name)


def main():
    capture, port = sys.argv[1], int(sys.argv[2])
    for direction, stream in sorted(streams(capture, port).items()):
        partial, totals, acked = {}, {}, 0
        for channel, flags, data in chunks(stream):
            partial.setdefault(channel, bytearray()).extend(data)
            if not flags & LAST:
                continue
            msg = bytes(partial.pop(channel))
            if channel == 0:
                if msg[0] == 1:
                    acked += struct.unpack_from(">H", msg, 2)[0] + 1
                line = control(direction, msg)
                if line:
                    print(line)
            else:
                count, size, digest = totals.setdefault(channel, [0, 0, hashlib.sha1()])
                digest.update(msg)
                totals[channel][0] += 1
                totals[channel][1] += len(msg)
        if partial:
            raise ValueError("%s: messages left unfinished on channels %s" % (direction, sorted(partial)))
        for channel, (count, size, digest) in sorted(totals.items()):
            print("data %s %d %d %d %s" % (direction, channel, count, size, digest.hexdigest()))
        print("acked %s %d" % (direction, acked))


if __name__ == "__main__":
    main()
