#!/usr/bin/python3
"""Independent frame peer for the pipe connection tests (native-order signed 32-bit length,
then the text).

  pipePeer.py echo        answers every frame read on stdin with the upper-cased text on stdout
                          until end of file or a frame "QUIT"
  pipePeer.py send T...   writes one frame per argument on stdout, each in a single write
  pipePeer.py raw HEX     writes the bytes given in hex on stdout as they are
"""
import os
import struct
import sys


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def frame(text):
    return struct.pack("=i", len(text)) + text


def main():
    mode = sys.argv[1]
    if mode == "echo":
        while True:
            header = read_exact(4)
            if header is None:
                return 0
            (length,) = struct.unpack("=i", header)
            if length < 1 or length > 8192:
                sys.stderr.write("bad length %d\n" % length)
                return 3
            text = read_exact(length)
            if text is None:
                return 4
            if text == b"QUIT":
                return 0
            os.write(1, frame(text.upper()))
    if mode == "send":
        for arg in sys.argv[2:]:
            os.write(1, frame(os.fsencode(arg)))
        return 0
    if mode == "raw":
        os.write(1, bytes.fromhex(sys.argv[2]))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
