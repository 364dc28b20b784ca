#!/usr/bin/python3
"""A small RFB client for the display-server tests, written from the public RFB protocol: it
speaks versions 3.3, 3.7 and 3.8, VNC authentication (DES through pycryptodome), reads the
server init and raw / DesktopSize / LastRect updates into a framebuffer, and can send arbitrary
bytes after the handshake. It prints one JSON object with what it saw."""

import argparse
import hashlib
import json
import socket
import struct
import sys

from Cryptodome.Cipher import DES


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError(len(data))
        data += chunk
    return data


def vnc_key(password):
    key = password.encode()[:8].ljust(8, b"\0")
    return bytes(int(f"{b:08b}"[::-1], 2) for b in key)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("--version", default="3.8")
    ap.add_argument("--password")
    ap.add_argument("--security", type=int, help="security type to choose instead of the offer")
    ap.add_argument("--updates", type=int, default=0, help="framebuffer updates with rects to read")
    ap.add_argument("--send", default="", help="hex bytes sent after the server init")
    ap.add_argument("--encodings", default="0,-223,-224")
    ap.add_argument("--cut", type=int, default=-1, help="send a ClientCutText of this length")
    ap.add_argument("--many-encodings", type=int, default=0, help="send SetEncodings of n Raw")
    ap.add_argument("--until-digest", default="",
                    help="stop once the framebuffer has this SHA-256 (read from a file)")
    args = ap.parse_args()

    out = {}
    sock = socket.create_connection(("127.0.0.1", args.port), timeout=20)
    try:
        out["serverVersion"] = recv_exact(sock, 12).decode()
        major, minor = args.version.split(".")
        sock.sendall(f"RFB {int(major):03d}.{int(minor):03d}\n".encode())
        if args.version == "3.3":
            sectype = struct.unpack(">I", recv_exact(sock, 4))[0]
            out["offered"] = [sectype]
        else:
            n = recv_exact(sock, 1)[0]
            types = list(recv_exact(sock, n))
            out["offered"] = types
            sectype = args.security if args.security is not None else types[0]
            sock.sendall(bytes([sectype]))
        if sectype == 2:
            challenge = recv_exact(sock, 16)
            response = DES.new(vnc_key(args.password or ""), DES.MODE_ECB).encrypt(challenge)
            sock.sendall(response)
            try:
                out["securityResult"] = struct.unpack(">I", recv_exact(sock, 4))[0]
            except EOFError:
                out["closed"] = "auth"
                print(json.dumps(out))
                return
        elif args.version == "3.8" or args.security is not None:
            try:
                out["securityResult"] = struct.unpack(">I", recv_exact(sock, 4))[0]
            except EOFError:
                out["closed"] = "security"
                print(json.dumps(out))
                return
        sock.sendall(b"\x01")
        w, h = struct.unpack(">HH", recv_exact(sock, 4))
        pf = recv_exact(sock, 16)
        namelen = struct.unpack(">I", recv_exact(sock, 4))[0]
        out["init"] = {"width": w, "height": h, "bpp": pf[0], "depth": pf[1],
                       "bigEndian": pf[2], "trueColour": pf[3],
                       "shifts": list(pf[10:13]), "name": recv_exact(sock, namelen).decode()}
        if args.many_encodings:
            sock.sendall(struct.pack(">BBH", 2, 0, args.many_encodings) +
                         b"\0\0\0\0" * args.many_encodings)
        if args.cut >= 0:
            sock.sendall(struct.pack(">BxxxI", 6, args.cut) + b"A" * args.cut)
        if args.send and args.updates == 0:
            sock.sendall(bytes.fromhex(args.send))
            received = 0
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    received += len(chunk)
            except (ConnectionResetError, socket.timeout):
                pass
            out["closed"] = "after-send"
            out["receivedAfterSend"] = received
            print(json.dumps(out))
            return

        if args.send:
            sock.sendall(bytes.fromhex(args.send))
        encodings = [int(e) for e in args.encodings.split(",") if e]
        sock.sendall(struct.pack(">BBH", 2, 0, len(encodings)) +
                     b"".join(struct.pack(">i", e) for e in encodings))
        sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, w, h))
        fb = bytearray(w * h * 4)
        updates = 0
        rects = {}
        vendor = []
        matched = False
        while updates < args.updates and not matched:
            kind = recv_exact(sock, 1)[0]
            if kind == 127:
                sub = recv_exact(sock, 1)[0]
                length = struct.unpack(">H", recv_exact(sock, 2))[0]
                recv_exact(sock, length - 4)
                vendor.append(sub)
                continue
            if kind != 0:
                out["unexpected"] = kind
                break
            count = struct.unpack(">xH", recv_exact(sock, 3))[0]
            for _ in range(count):
                x, y, rw, rh, enc = struct.unpack(">HHHHi", recv_exact(sock, 12))
                rects[enc] = rects.get(enc, 0) + 1
                if enc == 0:
                    data = recv_exact(sock, rw * rh * 4)
                    for row in range(rh):
                        start = ((y + row) * w + x) * 4
                        fb[start:start + rw * 4] = data[row * rw * 4:(row + 1) * rw * 4]
                elif enc == -223:
                    w, h = rw, rh
                    fb = bytearray(w * h * 4)
                elif enc == -224:
                    break
                else:
                    out["unknownRect"] = enc
                    break
            updates += 1
            if args.until_digest:
                try:
                    wanted = open(args.until_digest).read().strip()
                except OSError:
                    wanted = ""
                matched = hashlib.sha256(fb).hexdigest() == wanted
            print(json.dumps({"update": updates, "digest": hashlib.sha256(fb).hexdigest()}),
                  flush=True)
            sock.sendall(struct.pack(">BBHHHH", 3, 1, 0, 0, w, h))
        out["updates"] = updates
        out["matched"] = matched
        out["rects"] = {str(k): v for k, v in rects.items()}
        out["vendor"] = vendor
        out["digest"] = hashlib.sha256(fb).hexdigest()
        out["size"] = [w, h]
    except EOFError:
        out["closed"] = "eof"
    except socket.timeout:
        out["closed"] = "timeout"
    finally:
        sock.close()
    print(json.dumps(out))


if __name__ == "__main__":
    sys.exit(main())
