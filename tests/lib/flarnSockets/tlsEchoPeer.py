"""TLS peers for the UDP proxy tests, on Python's ssl module.

server CERT KEY ALPN: a TLS echo server on 127.0.0.1 (port printed as "PORT <n>"); every
connection echoes what it reads until the client closes.
client PORT CAFILE ALPN BYTES SEED: connects to 127.0.0.1:PORT, verifies "localhost" against
CAFILE, sends BYTES seeded random bytes while reading the echo (one thread, non-blocking), and
prints
"OK <bytes> <sha256 sent> <sha256 received> <cipher> <alpn> <seconds>" (or "FAIL <why>").
"""
import hashlib
import random
import select
import socket
import ssl
import sys
import threading
import time


def serve(cert, key, alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols([alpn])
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    print("PORT %d" % lsock.getsockname()[1], flush=True)

    def echo(conn):
        try:
            with ctx.wrap_socket(conn, server_side=True) as tls:
                while True:
                    data = tls.recv(65536)
                    if not data:
                        break
                    tls.sendall(data)
        except (OSError, ssl.SSLError):
            pass

    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=echo, args=(conn,), daemon=True).start()


def client(port, cafile, alpn, count, seed):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.set_alpn_protocols([alpn])
    data = random.Random(seed).randbytes(count)
    start = time.monotonic()
    raw = socket.create_connection(("127.0.0.1", port), timeout=120)
    tls = ctx.wrap_socket(raw, server_hostname="localhost")
    tls.setblocking(False)
    got = hashlib.sha256()
    sent = received = 0
    deadline = start + 150
    # One thread: an SSL object must not be read and written at once.
    while received < count and time.monotonic() < deadline:
        want_write = sent < count
        readable, writable, _ = select.select([tls], [tls] if want_write else [], [], 1)
        if readable or tls.pending():
            try:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                got.update(chunk)
                received += len(chunk)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
        if writable and sent < count:
            try:
                sent += tls.send(data[sent:sent + 16384])
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
    seconds = time.monotonic() - start
    if received != count:
        print("FAIL received %d of %d" % (received, count), flush=True)
        return 1
    print("OK %d %s %s %s %s %.3f" % (count, hashlib.sha256(data).hexdigest(), got.hexdigest(),
                                      tls.cipher()[0], tls.selected_alpn_protocol(), seconds),
          flush=True)
    tls.close()
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(client(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]),
                        int(sys.argv[6])))
