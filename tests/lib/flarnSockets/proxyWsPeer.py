"""A websockets server standing in for the Flarn server in the proxy socket tests.

proxyWsPeer.py HEADERS_JSON SUBPROTOCOLS [CERT KEY]
Listens on 127.0.0.1 (wss with CERT and KEY) and prints "PORT <n>". For each upgrade it prints
"REQ <path>", then "HDR <name>: <value>" for every X-VLK-Flarn header of the request and the
Host header, and answers with a session cookie; a request that offers the Tolm secondary also
gets the header lines of HEADERS_JSON (a list of [name, value]). The subprotocol is the first of
SUBPROTOCOLS (comma-separated) the client offers. Messages are echoed unless the subprotocol
carries bandwidth estimation; every message is printed as "MSG <len>".
"""
import asyncio
import json
import ssl
import sys

import websockets


def main():
    extra = json.loads(sys.argv[1])
    subprotocols = sys.argv[2].split(",")
    context = None
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])

    def headers(path, request_headers):
        print("REQ %s" % path, flush=True)
        for name, value in request_headers.raw_items():
            if name.lower().startswith("x-vlk-flarn") or name.lower() == "host":
                print("HDR %s: %s" % (name, value), flush=True)
        lines = [("Set-Cookie", "session=C00KIEvalue0123456789abcdefABCD; Path=/d/route7/; "
                                "HttpOnly; Secure")]
        if "X-VLK-Flarn-UDP-E2E-Req" in request_headers:
            lines += [(n, v) for n, v in extra]
        return lines

    async def handler(ws, path):
        echo = not (ws.subprotocol or "").endswith("b")
        async for message in ws:
            print("MSG %d" % len(message), flush=True)
            if echo:
                await ws.send(message)

    async def run():
        async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=subprotocols,
                                    extra_headers=headers, ping_interval=None, max_size=None,
                                    ssl=context) as server:
            print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
            await asyncio.sleep(60)

    asyncio.run(run())


if __name__ == "__main__":
    main()
