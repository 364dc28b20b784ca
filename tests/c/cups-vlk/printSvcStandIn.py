#!/usr/bin/python3
"""Stand-in for the print service of a user's session, for the tests of cups-vlk.

Listens on a UNIX stream socket (the socket file made by root, mode 0777, so that a backend
running as lp can connect), prints "READY" and serves connections one after the other. Each
connection's frames are read ({type, length} in host order, then the payload) until FINISH or
the end of the connection, and described in the report file (JSON, rewritten after every
connection): the frame types and lengths, the decoded PARAMS, the byte count and SHA-256 of the
print data, the peer's uid and how the connection ended.

    printSvcStandIn.py --path SOCKET --report FILE [--listen-uid UID] [--connections N]
                       [--say HEX] [--shut-write] [--close-after-params]

--listen-uid listens (and so is seen through SO_PEERCRED) as that uid; --say sends the bytes to
the backend once PARAMS arrived; --shut-write ends the service's sending side after that;
--close-after-params closes the connection once PARAMS arrived.
"""
import argparse
import hashlib
import json
import os
import socket
import struct
import sys

HEADER = struct.Struct("=II")
PARAMS = struct.Struct("=ii256s256s1024s4096s")
PARAMS_TYPE = 3
FINISH_TYPE = 2
DATA_TYPE = 0
ACCEPT_WAIT_S = 60
# Larger than any frame the backend may send; a longer announced length ends the connection.
MAX_PAYLOAD = 1 << 20


def readExact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def text(field):
    return field.split(b"\0", 1)[0].decode(errors="replace")


def serve(conn, args):
    ucred = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    _, peerUid, _ = struct.unpack("3i", ucred)
    record = {"types": [], "lengths": [], "peerUid": peerUid, "dataBytes": 0, "end": "eof"}
    digest = hashlib.sha256()
    while True:
        header = readExact(conn, HEADER.size)
        if header is None:
            break
        msgType, length = HEADER.unpack(header)
        if length > MAX_PAYLOAD:
            record["end"] = "bad length %d" % length
            break
        payload = readExact(conn, length) if length else b""
        if payload is None:
            record["end"] = "cut payload"
            break
        record["types"].append(msgType)
        record["lengths"].append(length)
        if msgType == DATA_TYPE:
            digest.update(payload)
            record["dataBytes"] += length
        elif msgType == PARAMS_TYPE and length == PARAMS.size:
            jobId, copies, printer, user, title, options = PARAMS.unpack(payload)
            record["params"] = {"jobId": jobId, "copies": copies, "printer": text(printer),
                                "user": text(user), "title": text(title),
                                "options": text(options),
                                "zeroFilled": all(f.rstrip(b"\0").find(b"\0") < 0 for f in
                                                  (printer, user, title, options))}
            if args.say:
                conn.sendall(bytes.fromhex(args.say))
            if args.shut_write:
                conn.shutdown(socket.SHUT_WR)
            if args.close_after_params:
                record["end"] = "closed after params"
                break
        elif msgType == FINISH_TYPE:
            record["end"] = "finish"
            break
    record["dataSha256"] = digest.hexdigest()
    conn.close()
    return record


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--path", required=True)
    ap.add_argument("--report", required=True)
    ap.add_argument("--listen-uid", type=int, default=-1)
    ap.add_argument("--connections", type=int, default=1)
    ap.add_argument("--say", default="")
    ap.add_argument("--shut-write", action="store_true")
    ap.add_argument("--close-after-params", action="store_true")
    args = ap.parse_args()

    if os.path.lexists(args.path):
        os.unlink(args.path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(args.path)
    os.chmod(args.path, 0o777)
    if args.listen_uid >= 0:
        os.setresgid(args.listen_uid, args.listen_uid, args.listen_uid)
        os.setresuid(args.listen_uid, args.listen_uid, args.listen_uid)
    listener.listen(4)
    listener.settimeout(ACCEPT_WAIT_S)
    print("READY", flush=True)
    records = []
    for _ in range(args.connections):
        conn, _ = listener.accept()
        conn.settimeout(ACCEPT_WAIT_S)
        records.append(serve(conn, args))
        temporary = args.report + ".new"
        with open(temporary, "w") as f:
            json.dump({"connections": records}, f)
        os.rename(temporary, args.report)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, socket.timeout) as e:
        sys.stderr.write("printSvcStandIn: %s\n" % e)
        sys.exit(1)
