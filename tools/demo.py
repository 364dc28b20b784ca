#!/usr/bin/python3
"""What the agent does so far, end to end on this machine: a desktop's X server on the
memory-framebuffer driver, resized across two virtual outputs, and the UDP relay carrying a
client's datagrams by label to a display server's port and the answer back, signed with
HMAC-SHA-256 on both legs.

Usage: demo.py BUILD_DIR"""

import os
import socket
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "support"))
sys.path.insert(0, os.path.join(here, "..", "tests", "c", "packetFerry"))
from ferryPeer import Layout, Relay, udp  # noqa: E402
from xorgServer import XorgServer  # noqa: E402

LABEL = 0x2a
CLIENT_KEY = bytes(range(16))
SERVER_KEY = bytes(range(16, 32))


def desktop(build):
    print("== X server on vlkmem_drv")
    with XorgServer(os.path.join(build, "xorgModules")) as x:
        print("display %s ready" % x.display)
        x.run(["xrandr", "--output", "Virtual2", "--mode", "1024x768", "--right-of", "Virtual1"])
        for line in x.run(["xrandr"]).stdout.splitlines():
            if line.startswith("Screen") or " connected" in line:
                print(line)
        print(x.run(["xprop", "-root", "VFB_IDENT"]).stdout.strip())


def relay(build):
    print("== packetFerry relaying label 0x%x" % LABEL)
    layout = Layout(2)
    ferry = Relay(os.path.join(build, "c", "packetFerry", "packetFerry"), "udpv2", "30")
    try:
        port = ferry.start()
        server, client = udp(), udp()
        host, sport = server.getsockname()
        # "down" is the client's side of the relay, "up" the display server's.
        ferry.cmd("set label 0x%x up_ip %s up_port %d "
                  "down_in_key %s down_in_algo sha256 down_out_key %s down_out_algo sha256 "
                  "up_in_key %s up_in_algo sha256 up_out_key %s up_out_algo sha256"
                  % (LABEL, host, sport, CLIENT_KEY.hex(), CLIENT_KEY.hex(), SERVER_KEY.hex(),
                     SERVER_KEY.hex()))
        m = ferry.mark()
        ferry.cmd("stats")
        ferry.wait_for(r"^Downstream Stats:", m)
        client.sendto(layout.build(LABEL, b"key press", CLIENT_KEY, "sha256"), ("127.0.0.1", port))
        up, back = server.recvfrom(4096)
        print("display server got %r (label 0x%x) from the relay at %s:%d"
              % (layout.payload(up), layout.label(up), back[0], back[1]))
        assert layout.field(up) == layout.mac(up, SERVER_KEY, "sha256"), "relay did not re-sign"
        server.sendto(layout.build(0, b"screen update", SERVER_KEY, "sha256"), back)
        down, src = client.recvfrom(4096)
        assert layout.field(down) == layout.mac(down, CLIENT_KEY, "sha256"), "answer not signed"
        print("client got %r from %s:%d" % (layout.payload(down), src[0], src[1]))
    finally:
        ferry.close()


def main(argv):
    if len(argv) != 1:
        sys.exit(__doc__)
    desktop(argv[0])
    relay(argv[0])


if __name__ == "__main__":
    main(sys.argv[1:])
