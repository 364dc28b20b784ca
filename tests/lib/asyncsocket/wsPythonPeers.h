// Python websockets peers shared by the WebSocket tests (run with python3 -c).
#pragma once

/* Python websockets client: offers a and binary, echoes every size, closes with closeCode. */
inline constexpr char kPyClient[] = R"(
import asyncio, sys, websockets
async def main():
    port, sizes, code = int(sys.argv[1]), [int(x) for x in sys.argv[2].split(',')], int(sys.argv[3])
    async with websockets.connect('ws://127.0.0.1:%d/flarn/x?vauth=tok' % port,
                                  subprotocols=['a', 'binary'], ping_interval=None,
                                  max_size=None, open_timeout=10, close_timeout=5) as ws:
        print('protocol', ws.subprotocol, flush=True)
        for n in sizes:
            data = bytes((i * 7) & 255 for i in range(n))
            await ws.send(data)
            back = await asyncio.wait_for(ws.recv(), 10)
            print('echo', n, back == data, flush=True)
        await ws.close(code=code)
        print('closed', ws.close_code, flush=True)
asyncio.run(main())
)";

/*
 * Python websockets server: prints its port, then each path. Echoes; "/missing" gets 404, "/busy"
 * 429, "/greet" is sent "hi" at once, "/hooks" prints the request's Host and X-Vlk-Trace headers.
 */
inline constexpr char kPyServer[] = R"(
import asyncio, http, sys, websockets
async def handler(ws, path):
    print('path', path, flush=True)
    if path == '/hooks':
        h = ws.request_headers
        print('host', h.get('Host'), 'trace', h.get('X-Vlk-Trace'), flush=True)
    if path == '/greet':
        await ws.send(b'hi')
    async for m in ws:
        await ws.send(m)
async def check(path, headers):
    if path == '/missing':
        return http.HTTPStatus.NOT_FOUND, [], b''
    if path == '/busy':
        return http.HTTPStatus.TOO_MANY_REQUESTS, [], b''
    return None
async def main():
    async with websockets.serve(handler, '127.0.0.1', 0, subprotocols=['binary'],
                                ping_interval=None, max_size=None, process_request=check) as srv:
        print('port', srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(25)
asyncio.run(main())
)";
