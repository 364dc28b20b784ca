#!/usr/bin/python3
"""An off-path attacker of the front proxy's UDP relay: from its own address it sprays one
unsigned datagram per label of the dynamic port range (as one learns a session's label), then
sends unsigned datagrams naming the session's label (about 800 a second) until SIGTERM or the
time limit, and reports how many datagrams came back to it.

Usage: labelSpoofer.py LABEL RELAY_PORT SECONDS [SOURCE_ADDRESS]"""

import select
import signal
import socket
import struct
import sys
import time

label, port, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
source = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.2"
relay = ("127.0.0.1", port)
# A Tolm datagram's shape: a zero trailer (unsigned), the label, a SYN-like header.
header = struct.pack(">7I", 0, 1 << 10, 0, 0, 1 << 26, 0, 0)


def datagram(l):
    return bytes(16) + struct.pack(">I", l) + header[4:]


stopped = False


def stop(*_):
    global stopped
    stopped = True


signal.signal(signal.SIGTERM, stop)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((source, 0))
s.setblocking(False)
sent = received = 0


def drain():
    global received
    while select.select([s], [], [], 0)[0]:
        try:
            s.recv(4096)
            received += 1
        except BlockingIOError:
            return


for l in range(32768, 61000):
    try:
        s.sendto(datagram(l), relay)
        sent += 1
    except BlockingIOError:
        time.sleep(0.001)
deadline = time.monotonic() + seconds
while not stopped and time.monotonic() < deadline:
    for _ in range(80):
        try:
            s.sendto(datagram(label), relay)
            sent += 1
        except BlockingIOError:
            break
    drain()
    time.sleep(0.1)
time.sleep(0.5)
drain()
print("spoofer: sent %d, received %d" % (sent, received), flush=True)
