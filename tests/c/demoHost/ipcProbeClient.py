#!/usr/bin/python3
"""A raw client of the agent's IPC link, for demoAgent's tests.

    ipcProbeClient.py PROOF_DIR [--oversize]

Connects to the port in /var/velkor/ipc.port with TLS, reads the server's hash and signature
frames (header words in network order) and keeps them as PROOF_DIR/hash and PROOF_DIR/signature,
sends the client information with the magic of /var/velkor/orbagent/ipc.magic (name "Probe",
identifier 5, header words in host order), and prints "ready" when the ready frame comes. With
--oversize it then sends a data header announcing 2^31-1 bytes and prints "closed" when the
server ends the link; otherwise it sends "<probe/>" and prints "sent".
"""
import os
import socket
import ssl
import struct
import sys


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    header = read_exact(conn, 8)
    if header is None:
        return None, None
    msg_type, length = struct.unpack("!II", header)
    return msg_type, read_exact(conn, length)


def main():
    proof_dir = sys.argv[1]
    with open("/var/velkor/ipc.port") as f:
        port = int(f.read())
    with open("/var/velkor/orbagent/ipc.magic", "rb") as f:
        magic = f.read()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
    frames = dict(read_frame(conn) for _ in range(2))
    for name, msg_type in (("hash", 2), ("signature", 3)):
        with open(os.path.join(proof_dir, name), "wb") as f:
            f.write(frames.get(msg_type) or b"")
    info = magic.ljust(40, b"\0")[:40] + b"Probe".ljust(40, b"\0") + struct.pack("=QI", 5, 0)
    conn.sendall(struct.pack("=II", 1, len(info)) + info)
    msg_type, payload = read_frame(conn)
    if msg_type == 7 and payload is not None and len(payload) == 4:
        print("ready", flush=True)
    if "--oversize" in sys.argv:
        conn.sendall(struct.pack("=II", 4, 0x7FFFFFFF) + b"x" * 64)
        try:
            print("closed" if not conn.recv(1) else "data", flush=True)
        except (ConnectionError, ssl.SSLError):
            print("closed", flush=True)
    else:
        payload = b"<probe/>"
        conn.sendall(struct.pack("=II", 4, len(payload)) + payload)
        print("sent", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
