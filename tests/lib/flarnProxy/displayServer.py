"""A display server stand-in for the front proxy's loopback leg: a python3-websockets server on
loopback that checks the route and ticket, answers 101 with a session cookie, a subprotocol and
the Flarn negotiation answers, records every upgrade request (path and headers in order) and
every message, and echoes, records, refuses, takes a ticket once, answers without a cookie,
resets or never reads, as its mode says. It runs its own event loop on a thread.

    server = DisplayServer(port, mode="echo")
    ...
    server.requests[0].path, server.requests[0].headers
    server.stop()
"""

import asyncio
import http
import threading

import websockets
from websockets.server import serve

COOKIE = "srvCookie42"
SUBPROTOCOL = "flarn-v2"
ANSWERS = [
    ("X-VLK-Flarn-E2E-Rsp", "mptVersion=2"),
    ("X-VLK-Flarn-Hop-Rsp", "hop=1"),
    ("X-VLK-Flarn-Features-Rsp", "feat=a"),
    ("X-VLK-Flarn-UDP-E2E-Rsp", "status=0"),
    ("X-VLK-Flarn-UDP-Hop-Rsp", "enable=1,port=6001"),
]


class Request:
    def __init__(self, path, headers):
        self.path = path
        self.headers = headers  # [(name, value)] in arrival order


class DisplayServer:
    def __init__(self, port, mode="echo", route="r1"):
        self.port = port
        self.mode = mode
        self.route = route
        self.requests = []
        self.received = []
        self.close_codes = []
        self.sent = 0
        self.connections = set()
        self.lock = threading.Lock()
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        if not self.ready.wait(10):
            raise RuntimeError("display server did not start")

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(self._start())
        self.ready.set()
        self.loop.run_forever()

    async def _start(self):
        self.server = await serve(
            self._handler, "127.0.0.1", self.port, subprotocols=[SUBPROTOCOL, "binary"],
            ping_interval=None, max_size=None, compression=None,
            process_request=self._process, extra_headers=self._extra, max_queue=1)

    async def _process(self, path, headers):
        with self.lock:
            self.requests.append(Request(path, list(headers.raw_items())))
            # "once": a ticket is taken by its first upgrade only, as a display server claims it.
            taken = self.mode == "once" and [r.path for r in self.requests].count(path) > 1
        if self.mode == "refuse" or taken:
            return http.HTTPStatus.FORBIDDEN, [], b""
        if not path.startswith("/d/%s/?vauth=" % self.route):
            return http.HTTPStatus.NOT_FOUND, [], b""
        return None

    def _extra(self, path, headers):
        extra = [] if self.mode == "nocookie" else [
            ("Set-Cookie", "session=%s; Path=/; HttpOnly" % COOKIE)]
        return extra + ANSWERS

    async def _handler(self, ws, *unused):
        self.connections.add(ws)
        try:
            if self.mode == "reset":
                ws.transport.abort()
                return
            if self.mode == "slow":
                await asyncio.sleep(3600)
                return
            async for message in ws:
                with self.lock:
                    self.received.append(message)
                if self.mode == "echo":
                    await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            with self.lock:
                self.close_codes.append(ws.close_code)
            self.connections.discard(ws)

    def call(self, coroutine, timeout=30):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def send_all(self, data):
        """Sends data as one message on every connection."""
        async def go():
            for ws in list(self.connections):
                await ws.send(data)
        self.call(go())

    def fill(self, chunk, seconds):
        """Sends chunks on every connection for a while; answers the bytes the sends took."""
        async def go():
            async def one(ws):
                try:
                    while True:
                        await ws.send(chunk)
                        self.sent += len(chunk)
                except websockets.ConnectionClosed:
                    pass
            tasks = [asyncio.ensure_future(one(ws)) for ws in list(self.connections)]
            await asyncio.sleep(seconds)
            for t in tasks:
                t.cancel()
        self.call(go(), timeout=seconds + 30)
        return self.sent

    def kill(self):
        """Stops listening and drops every connection without a close frame."""
        async def go():
            self.server.close()
            for ws in list(self.connections):
                ws.transport.abort()
        self.call(go())

    def stop(self):
        async def go():
            self.server.close()
            for ws in list(self.connections):
                ws.transport.abort()
            await self.server.wait_closed()
        try:
            self.call(go())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)
            self.loop.close()
