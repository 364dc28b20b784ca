#!/usr/bin/python3
"""A local user's flood of a loopback listener: silent TCP connections from 127.0.0.2 to
127.0.0.9 (COUNT in all, 320 by default: more than a WebSocket listener's 256 pending handshakes),
held for SECONDS; prints how many connected, then how many of them the listener had ended.

Usage: loopbackFlood.py PORT [SECONDS] [COUNT]"""

import select
import socket
import sys
import time

port = int(sys.argv[1])
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 4
count = int(sys.argv[3]) if len(sys.argv) > 3 else 320
held = []
for i in range(count):
    s = socket.socket()
    s.settimeout(10)
    s.bind(("127.0.0.%d" % (2 + i % 8), 0))
    s.connect(("127.0.0.1", port))
    held.append(s)
print("flood connected", len(held), flush=True)
time.sleep(seconds)
ended = 0
for s in held:
    if select.select([s], [], [], 0)[0]:
        try:
            ended += s.recv(1) == b""
        except OSError:
            ended += 1
print("flood ended", ended, flush=True)
