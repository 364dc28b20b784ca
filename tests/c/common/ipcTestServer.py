#!/usr/bin/python3
"""Stand-in for the agent's local IPC server, for the IPC client's tests and benchmark.

Writes the port file, the magic file and the public key file, listens with TLS on 127.0.0.1
(port 0), prints "READY <port>" and serves one client: the server hash (network-order header
words) and its PKCS#1 v1.5 SHA-256 signature made with the private key behind the public key
file, then reads the client information, sends ready and, after that, what the options ask.
Every event goes to the report file, one line each:

  clientinfo <hex of the header> <hex of the 92 bytes>
  data <length> <prefix up to ';'> <uniform|mixed>   (payload after the prefix one repeated byte)
  heartbeat <monotonic seconds> <hex of the whole frame>
  frame <type> <length>                               (any other client frame)
  eof

With --agent the server plays the agent's side of an XML conversation: each data frame is
reported as "xml <root>/<name attribute> <hex of the payload>" (root "-" when ElementTree cannot
read it), and lines on standard input steer it:

  send <hex>          sends the bytes as a data frame now
  reply <name> <hex>  sends the bytes when the next Request or Notify of that name arrives
  close               closes the connection

--answer HEX (repeatable) answers the first data frame with each given payload as a data frame,
in order, as the agent answers a support request.

--port binds that port (with SO_REUSEADDR) instead of a free one, and --no-files writes none of
the three files, as a process of another user that takes the agent's port would. --bind names the
address to listen on instead of 127.0.0.1: 0.0.0.0, or an IPv6 address (:: listens dual-stack,
so that connections to 127.0.0.1 reach it too).

To script a conversation, --record-dir keeps every data payload the client sends, whole, as
recv-NNNN in that directory, and --spool DIR sends, after ready, every file that appears in DIR
(in name order; write it elsewhere and rename it in) as one data frame and removes it; each such
frame is reported as "sent <name> <length>".
"""
import argparse
import hashlib
import os
import select
import secrets
import socket
import ssl
import struct
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from datetime import datetime, timedelta

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils
from cryptography.x509.oid import NameOID

FAULTS = [
    "none", "swap", "hashlen31", "siglen0", "siglenmod1", "siglenhuge", "flipbit", "otherkey",
    "readytype4", "silent", "badlen", "zerolen", "cutpayload",
]


def frame(msg_type, payload):
    return struct.pack("!II", msg_type, len(payload)) + payload


def write_file(path, data, mode):
    """Writes the file whole under a hidden name and renames it, so a reader never sees it part
    written."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".part")
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def self_signed(key):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ipc test server")])
    now = datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - timedelta(days=1)).not_valid_after(now + timedelta(days=1))
            .sign(key, hashes.SHA256()))
    return cert


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    """(header, type, payload) of the client's next frame, or None at the end of the link."""
    header = read_exact(conn, 8)
    if header is None:
        return None
    msg_type, length = struct.unpack("<II", header)
    payload = read_exact(conn, length) if length else b""
    if payload is None:
        return None
    return header, msg_type, payload


def describe_xml(payload):
    try:
        root = ElementTree.fromstring(payload.decode("utf-8"))
    except (ElementTree.ParseError, UnicodeDecodeError):
        return "-"
    return "%s/%s" % (root.tag, root.get("name", ""))


def serve_agent(conn, report):
    replies = {}
    commands = b""
    while True:
        ready = [conn] if conn.pending() else select.select([conn, sys.stdin.buffer], [], [])[0]
        if sys.stdin.buffer in ready:
            chunk = os.read(sys.stdin.fileno(), 65536)
            if not chunk:
                return
            commands += chunk
            while b"\n" in commands:
                line, commands = commands.split(b"\n", 1)
                words = line.decode().split()
                if not words:
                    continue
                if words[0] == "send":
                    conn.sendall(frame(4, bytes.fromhex(words[1])))
                elif words[0] == "reply":
                    replies.setdefault(words[1], []).append(bytes.fromhex(words[2]))
                elif words[0] == "close":
                    conn.close()
                    return
            continue
        got = read_frame(conn)
        if got is None:
            return
        _, msg_type, payload = got
        if msg_type != 4:
            if msg_type != 6:
                report.write("frame %d %d\n" % (msg_type, len(payload)))
            continue
        described = describe_xml(payload)
        report.write("xml %s %s\n" % (described, payload.hex()))
        name = described.split("/", 1)[-1]
        if replies.get(name):
            conn.sendall(frame(4, replies[name].pop(0)))


SPOOL_POLL_S = 0.02
ACCEPT_WAIT_S = 60


def send_spooled(conn, spool, report):
    for name in sorted(os.listdir(spool)):
        path = os.path.join(spool, name)
        with open(path, "rb") as f:
            payload = f.read()
        os.unlink(path)
        conn.sendall(frame(4, payload))
        report.write("sent %s %d\n" % (name, len(payload)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", default="/var/velkor/ipc.port")
    ap.add_argument("--magic-file", default="/var/velkor/orbagent/ipc.magic")
    ap.add_argument("--key-file", default="/usr/share/velkor/rui.pub")
    ap.add_argument("--key-format", choices=["spki", "pkcs1", "none"], default="spki")
    ap.add_argument("--magic", default="")
    ap.add_argument("--fault", choices=FAULTS, default="none")
    ap.add_argument("--frames", type=int, default=0, help="data frames sent after ready")
    ap.add_argument("--echo", action="store_true", help="answer each data frame with its copy")
    ap.add_argument("--answer", action="append", default=[],
                    help="hex payload sent after the first data frame (repeatable)")
    ap.add_argument("--report", default="/dev/null")
    ap.add_argument("--save-proof", default="", help="keep the hash and signature sent")
    ap.add_argument("--use-proof", default="", help="send a kept hash and signature again")
    ap.add_argument("--private-key", default="", help="PEM private key to use (made if missing)")
    ap.add_argument("--agent", action="store_true", help="speak XML, steered by standard input")
    ap.add_argument("--port", type=int, default=0, help="the port to listen on (0: a free one)")
    ap.add_argument("--bind", default="127.0.0.1", help="the address to listen on")
    ap.add_argument("--no-files", action="store_true",
                    help="write neither the port, the magic nor the public key file")
    ap.add_argument("--record-dir", default="", help="keep every data payload received")
    ap.add_argument("--spool", default="", help="send the files that appear here")
    ap.add_argument("--tls-key", choices=["signing", "other"], default="signing",
                    help="the key of the TLS certificate: the signing key or another one")
    ap.add_argument("--machine-cert", default="",
                    help="write the machine's certificate here, of the key --machine-key names")
    ap.add_argument("--machine-key", choices=["signing", "other"], default="signing")
    ap.add_argument("--accept-after", default="",
                    help="leave the client waiting until this file exists (at most a minute)")
    args = ap.parse_args()

    if args.private_key and os.path.exists(args.private_key):
        with open(args.private_key, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), None)
    else:
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        if args.private_key:
            write_file(args.private_key, key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption()), 0o600)
    public_format = (serialization.PublicFormat.PKCS1 if args.key_format == "pkcs1"
                     else serialization.PublicFormat.SubjectPublicKeyInfo)
    if args.no_files:
        pass
    elif args.key_format == "none":
        if os.path.exists(args.key_file):
            os.unlink(args.key_file)
    else:
        write_file(args.key_file, key.public_key().public_bytes(
            serialization.Encoding.PEM, public_format), 0o644)
    magic = args.magic or "".join(secrets.choice(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890") for _ in range(40))
    if not args.no_files:
        write_file(args.magic_file, magic.encode(), 0o600)

    other = None
    if "other" in (args.tls_key, args.machine_key):
        other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if args.machine_cert:
        machine = key if args.machine_key == "signing" else other
        write_file(args.machine_cert,
                   self_signed(machine).public_bytes(serialization.Encoding.PEM), 0o644)
    tls_key = key if args.tls_key == "signing" else other

    tls_dir = tempfile.mkdtemp(prefix="ipcTestServer")
    cert_path = os.path.join(tls_dir, "cert.pem")
    key_path = os.path.join(tls_dir, "key.pem")
    write_file(cert_path, self_signed(tls_key).public_bytes(serialization.Encoding.PEM), 0o600)
    write_file(key_path, tls_key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()), 0o600)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    os.unlink(cert_path)
    os.unlink(key_path)
    os.rmdir(tls_dir)

    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET6:
        listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    if args.port:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.bind, args.port))
    listener.listen(1)
    port = listener.getsockname()[1]
    if not args.no_files:
        write_file(args.port_file, str(port).encode(), 0o644)
    print("READY %d" % port, flush=True)

    report = open(args.report, "w", buffering=1)
    if args.accept_after:
        deadline = time.monotonic() + ACCEPT_WAIT_S
        while not os.path.exists(args.accept_after) and time.monotonic() < deadline:
            time.sleep(SPOOL_POLL_S)
    # A client that never comes does not keep the server forever.
    listener.settimeout(300)
    raw, _ = listener.accept()
    raw.settimeout(None)
    conn = context.wrap_socket(raw, server_side=True)
    fault = args.fault

    if fault == "silent":
        conn.recv(1)
        report.write("eof\n")
        return 0

    if args.use_proof:
        with open(args.use_proof, "rb") as f:
            proof = f.read()
        digest, signature = proof[:32], proof[32:]
    else:
        digest = hashlib.sha256(secrets.token_bytes(32)).digest()
        signer = key
        if fault == "otherkey":
            signer = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        signature = signer.sign(digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
    if args.save_proof:
        write_file(args.save_proof, digest + signature, 0o600)
    if fault == "flipbit":
        signature = bytes([signature[0] ^ 0x01]) + signature[1:]

    hash_frame = frame(2, digest)
    if fault == "hashlen31":
        hash_frame = frame(2, digest[:31])
    if fault == "siglen0":
        sig_frame = frame(3, b"")
    elif fault == "siglenmod1":
        sig_frame = frame(3, signature + b"\0")
    elif fault == "siglenhuge":
        sig_frame = struct.pack("!II", 3, 0x7FFFFFFF) + signature
    else:
        sig_frame = frame(3, signature)
    conn.sendall(sig_frame + hash_frame if fault == "swap" else hash_frame + sig_frame)

    header = read_exact(conn, 8)
    if header is None:
        report.write("eof\n")
        return 0
    msg_type, length = struct.unpack("<II", header)
    info = read_exact(conn, length) or b""
    report.write("clientinfo %s %s\n" % (header.hex(), info.hex()) if msg_type == 1 else
                 "frame %d %d\n" % (msg_type, length))
    conn.sendall(frame(4 if fault == "readytype4" else 7, b"\0\0\0\0"))

    if fault == "badlen":
        conn.sendall(b"\x00\x00\x00\x04\x80\x00\x00\x00" + b"x" * 16)
    elif fault == "zerolen":
        conn.sendall(frame(4, b""))
    elif fault == "cutpayload":
        conn.sendall(struct.pack("!II", 4, 100) + b"y" * 10)
        conn.close()
        report.write("eof\n")
        return 0
    for i in range(args.frames):
        conn.sendall(frame(4, ("frame-%d" % i).encode()))

    if args.agent:
        serve_agent(conn, report)
        report.write("eof\n")
        return 0

    received = 0
    while True:
        if args.spool and not conn.pending():
            send_spooled(conn, args.spool, report)
            if not select.select([conn], [], [], SPOOL_POLL_S)[0]:
                continue
        got = read_frame(conn)
        if got is None:
            break
        header, msg_type, payload = got
        length = len(payload)
        if msg_type == 6:
            report.write("heartbeat %.3f %s\n" % (time.monotonic(), (header + payload).hex()))
        elif msg_type == 4:
            prefix, _, rest = payload.partition(b";")
            uniform = len(set(rest)) <= 1
            report.write("data %d %s %s\n" % (length, prefix.decode(errors="replace"),
                                                "uniform" if uniform else "mixed"))
            if args.record_dir:
                write_file(os.path.join(args.record_dir, "recv-%04d" % received), payload, 0o644)
                received += 1
            if args.echo:
                conn.sendall(frame(4, payload))
            for answer in args.answer:
                conn.sendall(frame(4, bytes.fromhex(answer)))
            args.answer = []
        else:
            report.write("frame %d %d\n" % (msg_type, length))
    report.write("eof\n")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (ConnectionError, ssl.SSLError, BrokenPipeError, socket.timeout) as e:
        sys.stderr.write("ipcTestServer: %s\n" % e)
        sys.exit(1)
