#!/usr/bin/python3
"""A stand-in login greeter for the launcher's tests: the greeter link's server end. It takes the
socket the launcher handed down (VLK_GREETER_LINK_FD), or else listens on "@vlkgreeter-recver" +
DISPLAY, serves TLS with the machine's certificate and key, proves
itself (SHA-256 digest of 64 random bytes, RSA signature), checks the launcher's client magic,
then sends the credentials of its plan one after another and records what comes back.

The plan is the JSON file named by VLK_TEST_GREETER_PLAN: {"credentials": [[type, user,
secret], ...], "report": path}, optionally "wait": true (after the credentials, read and record
until the launcher closes the link), "tlsCert" and "tlsKey" (serve TLS with another identity
while signing with the machine's key: a replayed proof). The report (JSON) holds "inherited" (the link came handed down), "proofSent",
"magicOk", "received" (type and text of each frame from the launcher) and "closed" (the launcher
closed the link).
"""

import hashlib
import json
import os
import signal
import socket
import ssl
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

CERT = "/etc/velkor/ssl/rui.crt"
KEY = "/etc/velkor/ssl/rui.key"
MAGIC = "/var/velkor/orbagent/ipc.magic"


def frame(body):
    return struct.pack(">H", len(body) + 2) + body


def bls(kind, data):
    return frame(struct.pack(">BH", kind, len(data)) + data)


def readFrame(conn):
    head = b""
    while len(head) < 2:
        chunk = conn.recv(2 - len(head))
        if not chunk:
            return None
        head += chunk
    total = struct.unpack(">H", head)[0]
    body = b""
    while len(body) < total - 2:
        chunk = conn.recv(total - 2 - len(body))
        if not chunk:
            return None
        body += chunk
    return body


def save(plan, report):
    # Written after every step: the launcher stops the greeter once the link is over.
    with open(plan["report"] + ".part", "w") as f:
        json.dump(report, f)
    os.rename(plan["report"] + ".part", plan["report"])


def main():
    # The launcher stops the greeter right after it closes the link: finish the report first.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    with open(os.environ["VLK_TEST_GREETER_PLAN"]) as f:
        plan = json.load(f)
    report = {"magicOk": False, "received": [], "closed": False, "proofSent": False}
    report["inherited"] = "VLK_GREETER_LINK_FD" in os.environ
    if report["inherited"]:
        raw = socket.socket(fileno=int(os.environ["VLK_GREETER_LINK_FD"]))
    else:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind("\0vlkgreeter-recver" + os.environ.get("DISPLAY", ""))
        listener.listen(128)
        raw, _ = listener.accept()
        listener.close()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(plan.get("tlsCert", CERT), plan.get("tlsKey", KEY))
    conn = context.wrap_socket(raw, server_side=True)
    with open(KEY, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    digest = hashlib.sha256(os.urandom(64)).digest()
    signature = key.sign(digest, padding.PKCS1v15(), hashes.SHA256())
    conn.sendall(bls(0, digest) + bls(1, signature))
    report["proofSent"] = True
    save(plan, report)
    body = readFrame(conn)
    with open(MAGIC, "rb") as f:
        report["magicOk"] = body is not None and body[0] == 0 and body[3:] == f.read()
    save(plan, report)
    if report["magicOk"]:
        for kind, user, secret in plan["credentials"]:
            conn.sendall(frame(struct.pack(">BH", kind, len(user)) + user.encode()
                               + struct.pack(">H", len(secret)) + secret.encode()
                               + struct.pack(">II", 0xffffffff, 0xffffffff)))
            body = readFrame(conn)
            # Texts, enable/disable and the login report come besides the answers.
            while body is not None and body[0] in (1, 5, 6, 8):
                report["received"].append([body[0], body[3:].decode()])
                body = readFrame(conn)
            if body is None:
                report["closed"] = True
                break
            report["received"].append([body[0], body[3:].decode()])
            save(plan, report)
        while plan.get("wait") and not report["closed"]:
            body = readFrame(conn)
            if body is None:
                report["closed"] = True
            else:
                report["received"].append([body[0], body[3:].decode()])
            save(plan, report)
    save(plan, report)


if __name__ == "__main__":
    main()
