// WebSocket listeners with TLS on the poll loop against real peers, with a test CA whose server
// certificate is the default one: Python's websockets client over wss (TCP, UNIX-domain and an
// in-place upgrade), the ALPN hand-off to a handler with openssl s_client, a raw Python TLS client
// that sends its ClientHello in two segments, and our own client.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sslTlsFixture.h"
#include "webSocket.h"
#include "wsPeer.h"
#include "wsServerOwner.h"

namespace {

using namespace wspeer;
using namespace wsserver;

// Runs listeners and their peers against each other: a test opens a listener, starts a peer as a
// child process or as a second socket on the same poll loop, and turns the loop until the peer
// exits or a condition holds. The results are then read from two sides, the lines the peer printed
// and the state the callbacks left in an owner on the test's stack. The callbacks find that state
// through the client data pointer, which for WebSocket listeners is an EchoOwner pointer even
// where the object is an AlpnOwner. The fixture brings up the TLS world before the poll loop and
// takes them down in the reverse order, with the listener closed first. Some tests also count log
// lines, because the choice between hand-off and ordinary path shows there.
constexpr char kPython[] = "/usr/bin/python3";
// Bounds the life of a peer: one that hangs is ended with a nonzero status, so a test that expects
// 0 from pumpUntilExit fails instead of waiting for good.
constexpr char kTimeout[] = "/usr/bin/timeout";
/* ALPN prefix of the hand-off: names of 8 bytes beginning "fla". */
constexpr char kPrefix[] = "\x08"
                           "fla";

/*
 * wss client: argv target (port or socket path), CA file, sizes, ALPN list ("-": none). Echoes
 * each size, then closes.
 */
constexpr char kPyWssClient[] = R"(
import asyncio, ssl, sys, websockets
async def main():
    target, ca, sizes, alpn = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    ctx = ssl.create_default_context(cafile=ca)
    if alpn != '-':
        ctx.set_alpn_protocols(alpn.split(','))
    opts = dict(ssl=ctx, subprotocols=['binary'], ping_interval=None, max_size=None,
                open_timeout=10, close_timeout=5)
    if target.isdigit():
        conn = websockets.connect('wss://127.0.0.1:%s/tls' % target, **opts)
    else:
        conn = websockets.unix_connect(target, 'wss://localhost/tls', server_hostname='localhost',
                                       **opts)
    async with conn as ws:
        print('tls', ws.transport.get_extra_info('ssl_object').version(), flush=True)
        print('protocol', ws.subprotocol, flush=True)
        for n in [int(x) for x in sizes.split(',')]:
            data = bytes((i * 7) & 255 for i in range(n))
            await ws.send(data)
            back = await asyncio.wait_for(ws.recv(), 10)
            print('echo', n, back == data, flush=True)
        await ws.close()
        print('closed', ws.close_code, flush=True)
asyncio.run(main())
)";

/*
 * A TLS client over memory BIOs offering a matching ALPN name, whose ClientHello goes out in two
 * writes half a second apart; then a WebSocket upgrade and one masked frame by hand.
 */
constexpr char kPySplitHello[] = R"(
import os, socket, ssl, sys, time
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
ctx.set_alpn_protocols(['flarn-x1'])
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(inc, out, server_hostname='localhost')
s = socket.create_connection(('127.0.0.1', port), timeout=10)
def flush():
    data = out.read()
    if data:
        s.sendall(data)
def more():
    d = s.recv(65536)
    if not d:
        print('closed', flush=True)
        sys.exit(0)
    inc.write(d)
try:
    tls.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = out.read()
s.sendall(hello[:40])
time.sleep(0.5)
s.sendall(hello[40:])
while True:
    try:
        tls.do_handshake()
        flush()
        break
    except ssl.SSLWantReadError:
        flush()
        more()
print('handshake', flush=True)
def recv():
    while True:
        try:
            return tls.read(65536)
        except ssl.SSLWantReadError:
            more()
tls.write(b'GET /split HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
          b'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: binary\r\n'
          b'Sec-WebSocket-Version: 13\r\n\r\n')
flush()
data = b''
while b'\r\n\r\n' not in data:
    data += recv()
head, rest = data.split(b'\r\n\r\n', 1)
print('status', head.split(b'\r\n')[0].decode(), flush=True)
key, payload = os.urandom(4), b'split'
tls.write(bytes([0x82, 0x80 | len(payload)]) + key +
          bytes(b ^ key[i % 4] for i, b in enumerate(payload)))
flush()
while len(rest) < 7:
    rest += recv()
print('frame', rest[2:7].decode(), flush=True)
)";

/* The listener's client data: the echo owner and what the hand-off handler saw. */
struct AlpnOwner : EchoOwner {
   // What the handler returns: 0 accepts the hand-off, an error code such as ASOCKERR_GENERIC
   // refuses it.
   int verdict = 0;
   int handoffs = 0;
   // A copy of the bytes, because the test examines them after the callback has returned.
   std::vector<uint8_t> record;
   // Index into record, not into the ALPN list, of the byte that follows the matched prefix.
   size_t offset = 0;
   // Stays -1 unless a hand-off was accepted; from then on the test has to attach it to a socket
   // or close it.
   int dupFd = -1;

   // Called with the peeked record while the connection still belongs to the listener's side; it
   // notes what it was given and answers with verdict.
   static int handoff(AsyncSocket *asock, void *cd, const uint8_t *rec, size_t n, size_t off)
   {
      // The pointer was stored as an EchoOwner pointer, so it is cast back to that type first and
      // then down to AlpnOwner. A direct cast from void would be right only if the base happened
      // to sit at the start of the object.
      auto *o = static_cast<AlpnOwner *>(static_cast<EchoOwner *>(cd));
      o->handoffs++;
      o->record.assign(rec, rec + n);
      o->offset = off;
      // A refused connection gets no duplicate: an extra descriptor would keep the TCP connection
      // open, and the client would not see it end.
      if (o->verdict == 0) {
         // The duplicate refers to the same connection, so it stays usable when the descriptor it
         // was made from is closed.
         o->dupFd = dup(AsyncSocket_GetFd(asock));
      }
      return o->verdict;
   }
};

// Gives a test the TLS world, a running poll loop and one listener slot. A test puts its WebSocket
// listener in listener_ to have it closed at the end; other sockets it closes itself.
class WebSocketServerTls : public TlsWorld {
 protected:
   void SetUp() override
   {
      TlsWorld::SetUp();
      Poll_InitDefault();
   }
   void TearDown() override
   {
      // A test that closes the listener itself must set listener_ to null, or it would be closed
      // twice. The close comes before Poll_Exit because the listener is served by the poll loop.
      if (listener_ != nullptr) {
         AsyncSocket_Close(listener_);
      }
      Poll_Exit();
      TlsWorld::TearDown();
   }

   /* A TLS listener on the default server context, with the hand-off when prefix is set. */
   int listen(AlpnOwner *owner, const char *prefix)
   {
      // Preparing and registering are separate steps here, and the hand-off handler and its prefix
      // go in with the first. Without a prefix both are null, so such a listener has no hand-off.
      listener_ = AsyncSocket_PrepareListenWebSocket(
          true, nullptr, EchoOwner::onConnect, static_cast<EchoOwner *>(owner), nullptr, nullptr,
          nullptr, prefix != nullptr ? AlpnOwner::handoff : nullptr, prefix);
      // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot
      // stand in a function that returns int.
      EXPECT_NE(listener_, nullptr);
      int err = -1;
      // Port 0 lets the kernel pick a free port, which is read back below for the client's command
      // line.
      EXPECT_EQ(AsyncSocket_RegisterListenWebSocket(listener_, "127.0.0.1", 0, nullptr, &err),
                listener_);
      EXPECT_EQ(err, ASOCKERR_SUCCESS);
      AsyncSocket_SetErrorFn(listener_, EchoOwner::onError, static_cast<EchoOwner *>(owner));
      return AsyncSocket_GetPort(listener_);
   }

   // Runs kPyWssClient to its end while the poll loop serves it, and returns its printed lines.
   // The sizes have to agree with owner.sizes, as in "1,100000" with {1, 100000}. A target of
   // digits is taken as a port, anything else as a socket path.
   std::vector<std::string> wssClient(const std::string &target, const std::string &sizes,
                                      const std::string &alpn)
   {
      Child py({kTimeout, "30", kPython, "-c", kPyWssClient, target, ca_->caCert(), sizes, alpn});
      EXPECT_EQ(pumpUntilExit(py), 0);
      return py.lines();
   }

   /* An openssl s_client offering alpn that sends a line and stays a second. */
   std::string sClientCommand(int port, const std::string &alpn)
   {
      // The shell's $? after a pipeline is the status of its last command, here that of s_client
      // passed on by timeout. The last line printed is therefore "exit 0" on success and another
      // number on failure, while the shell itself ends with the status of echo.
      return "(printf 'hello\\n'; sleep 1) | " + std::string(kTimeout) +
             " 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -alpn " + alpn +
             " -CAfile " + ca_->caCert() + " -quiet -verify_quiet 2>/dev/null; echo exit $?";
   }

   // Null means there is nothing left for TearDown to close.
   AsyncSocket *listener_ = nullptr;
};

// What kPyWssClient prints for the sizes 1 and 100000 over TLS 1.2; 1000 is the WebSocket code for
// a normal close.
const std::vector<std::string> kEchoLines = {"tls TLSv1.2", "protocol binary", "echo 1 True",
                                             "echo 100000 True", "closed 1000"};

TEST_F(WebSocketServerTls, PythonWssClientEchoes)
{
   AlpnOwner owner;
   // One byte fits the shortest frame header, while 100000 exceeds 65535 and needs the 64-bit
   // length. At 16384 bytes of plaintext to a TLS record, the large message also spans at least
   // seven records, so reads and writes have to join them.
   owner.sizes = {1, 100000};
   int port = listen(&owner, nullptr);
   EXPECT_EQ(wssClient(std::to_string(port), "1,100000", "-"), kEchoLines);
   EXPECT_TRUE(owner.done);
   EXPECT_EQ(owner.closeStatus, 1000);
   EXPECT_EQ(AsyncSocket_WebSocketGetNumAccepted(listener_), 1u);
}

/* The same over TLS 1.3, where session tickets follow the handshake. */
class WebSocketServerTls13 : public WebSocketServerTls {
 protected:
   std::string Settings() const override { return "tls.protocols = \"tls1.3\"\n"; }
};

TEST_F(WebSocketServerTls13, PythonWssClientEchoes)
{
   AlpnOwner owner;
   owner.sizes = {1, 100000};
   int port = listen(&owner, nullptr);
   std::vector<std::string> want = kEchoLines;
   // The version line is the one difference allowed; the echoes and the close code must match the
   // TLS 1.2 run.
   want[0] = "tls TLSv1.3";
   EXPECT_EQ(wssClient(std::to_string(port), "1,100000", "-"), want);
   EXPECT_TRUE(owner.done);
}

TEST_F(WebSocketServerTls, UnixDomainListenerUsesTheDefaultServerContext)
{
   // The path contains slashes, so the script takes its unix_connect branch. It still checks the
   // server certificate, against the name localhost.
   std::string path = root_ / "wss.sock";
   AlpnOwner owner;
   owner.sizes = {1, 100000};
   int err = -1;
   // This call prepares and registers in one step and takes no hand-off handler. The result goes
   // into listener_ so that TearDown closes it.
   listener_ = AsyncSocket_ListenWebSocketUDS(path.c_str(), true, nullptr, EchoOwner::onConnect,
                                              static_cast<EchoOwner *>(&owner), nullptr, &err);
   ASSERT_NE(listener_, nullptr);
   AsyncSocket_SetErrorFn(listener_, EchoOwner::onError, static_cast<EchoOwner *>(&owner));
   EXPECT_EQ(wssClient(path, "1,100000", "-"), kEchoLines);
   EXPECT_EQ(AsyncSocket_WebSocketGetNumAccepted(listener_), 1u);
}

TEST_F(WebSocketServerTls, OtherClientHellosTakeTheOrdinaryPath)
{
   LogCapture log;
   AlpnOwner owner;
   owner.sizes = {1, 100000};
   // On the wire an ALPN name follows its length byte, and kPrefix includes that byte. "flarn-x"
   // is sent as 07 'f' 'l' 'a', which differs from 08 'f' 'l' 'a' in the first byte although the
   // letters agree.
   int port = listen(&owner, kPrefix);
   /* A 7-byte name beginning with the prefix, other names, and no ALPN at all. */
   for (const char *alpn : {"flarn-x,h2", "http/1.1", "-"}) {
      // One owner serves the three connections in turn, so its progress is reset before each. The
      // connection count is left alone and must reach 3.
      owner.next = 0;
      owner.done = false;
      EXPECT_EQ(wssClient(std::to_string(port), "1,100000", alpn), kEchoLines) << alpn;
   }
   EXPECT_EQ(owner.handoffs, 0);
   EXPECT_EQ(owner.connects, 3);
   // The log names the prefix without its length byte. A ClientHello with no ALPN extension counts
   // as a miss too, hence three.
   EXPECT_EQ(log.count("No match found for ALPN prefix 'fla'"), 3);
   EXPECT_EQ(log.count("created for parent"), 3);
   EXPECT_EQ(log.count(", parse TLS ClientHello"), 3);
   EXPECT_EQ(AsyncSocket_WebSocketGetNumAccepted(listener_), 3u);
}

TEST_F(WebSocketServerTls, ClientHelloInTwoSegmentsTakesTheOrdinaryPath)
{
   LogCapture log;
   AlpnOwner owner;
   owner.sizes = {5};
   int port = listen(&owner, kPrefix);
   // The first write carries 40 bytes. The record header, handshake header and version take 5 + 4
   // + 2 = 11 bytes and the client random runs on to byte 43, so the cut falls inside the random
   // and the ALPN names are not there yet. The name would match, but the look gives up on a
   // partial record instead of waiting for the rest.
   Child py({kTimeout, "30", kPython, "-c", kPySplitHello, std::to_string(port), ca_->caCert()});
   EXPECT_EQ(pumpUntilExit(py), 0);
   // The script waits for 7 bytes of the echoed frame: a 2-byte header, unmasked because it comes
   // from the server, and the 5 bytes of "split".
   std::vector<std::string> want = {"handshake", "status HTTP/1.1 101 Switching Protocols",
                                    "frame split"};
   EXPECT_EQ(py.lines(), want);
   EXPECT_EQ(owner.handoffs, 0);
   EXPECT_EQ(owner.connects, 1);
   EXPECT_EQ(owner.uri, "/split");
   EXPECT_EQ(log.count("Peek returned incomplete TLS packet, abort parsing"), 1);
   // The script exits without a WebSocket close, so a connection the owner still holds is closed
   // here.
   if (owner.conn != nullptr) {
      AsyncSocket_Close(owner.conn);
   }
}

/* Connects, waits a second, then sends a matching ClientHello and reports how the server ended. */
constexpr char kPyLateHello[] = R"(
import socket, ssl, sys, time
ctx = ssl.create_default_context()
ctx.set_alpn_protocols(['flarn-x1'])
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(inc, out, server_hostname='localhost')
try:
    tls.do_handshake()
except ssl.SSLWantReadError:
    pass
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
print('connected', flush=True)
time.sleep(1)
s.sendall(out.read())
try:
    print('eof' if s.recv(4096) == b'' else 'data', flush=True)
except ConnectionResetError:
    print('eof', flush=True)
)";

TEST_F(WebSocketServerTls, ListenerClosedDuringTheLookHandsNothingOff)
{
   AlpnOwner owner;
   int port = listen(&owner, kPrefix);
   // No CA file is passed, since this script never gets as far as checking a certificate.
   Child py({kTimeout, "20", kPython, "-c", kPyLateHello, std::to_string(port)});
   ASSERT_EQ(py.readLine(), "connected");
   /* The connection waits in the backlog: the next passes accept it and start the look. */
   int passes = 0;
   // The condition counts its own calls and first holds on the 21st, so this turns the loop a
   // fixed number of times. The client sleeps for a second after "connected", and the close below
   // has to fall within that second to hit the look while it waits for data.
   loopUntil([&] { return ++passes > 20; });
   AsyncSocket_Close(listener_);
   listener_ = nullptr;
   EXPECT_EQ(pumpUntilExit(py), 0);
   // The script prints "eof" for an orderly close and for a reset alike, because a ClientHello
   // that reaches a closed socket may be answered by either. "connected" was already taken by
   // readLine.
   EXPECT_EQ(py.lines(), std::vector<std::string>{"eof"});
   EXPECT_EQ(owner.handoffs, 0);
   EXPECT_EQ(owner.connects, 0);
}

// State of the socket attached to the duplicate. The socket holds pointers to it and to chunk, so
// it must be closed before this goes out of scope.
struct Handover {
   // Set whatever the outcome, so that the wait also ends on a failed handshake; ok then tells
   // which it was.
   bool handshake = false;
   bool ok = false;
   std::string data;
   char chunk[256];
   static void onSsl(bool ok, AsyncSocket *, void *cd)
   {
      auto *h = static_cast<Handover *>(cd);
      h->handshake = true;
      h->ok = ok;
   }
   // Appends, because a partial receive may deliver the line in more than one piece.
   static void onRecv(void *buf, int len, AsyncSocket *, void *cd)
   {
      static_cast<Handover *>(cd)->data.append(static_cast<char *>(buf), len);
   }
   // Errors are ignored here; the test judges by ok and data.
   static void onError(int, AsyncSocket *, void *) {}
};

TEST_F(WebSocketServerTls, MatchingAlpnIsHandedOffWithItsRecord)
{
   LogCapture log;
   AlpnOwner owner;
   int port = listen(&owner, kPrefix);
   // The matching name is second in the list, so the search has to go past "h2" to find it.
   Child sh({"/bin/sh", "-c", sClientCommand(port, "h2,flarn-x1")});
   ASSERT_TRUE(loopUntil([&] { return owner.handoffs == 1; }));
   ASSERT_GE(owner.dupFd, 0);

   /* The record is the whole ClientHello, the offset just past "fla" of the 8-byte name. */
   const std::vector<uint8_t> &rec = owner.record;
   // Nine bytes are the 5-byte record header and the 4-byte handshake header, which the checks
   // below index.
   ASSERT_GE(rec.size(), 9u);
   // In TLS, content type 22 marks a handshake record, and handshake type 1 at byte 5 a
   // ClientHello.
   EXPECT_EQ(rec[0], 22);
   EXPECT_EQ(rec[5], 1);
   // Bytes 3 and 4 hold the body length, high byte first: 2 and 0 mean 512, which makes a record
   // of 517 bytes with its header.
   EXPECT_EQ(rec.size(), 5u + (rec[3] << 8 | rec[4]));
   // These two bounds keep the reads below inside the record. If the name's length byte is at 100,
   // the name fills 101 to 108 and the offset is 104: offset - 4 is the length byte, offset - 3
   // the first letter, and offset + 5 = 109 the end.
   ASSERT_GE(owner.offset, 4u);
   ASSERT_LE(owner.offset + 5, rec.size());
   EXPECT_EQ(rec[owner.offset - 4], 8);
   EXPECT_EQ(std::string(rec.begin() + static_cast<long>(owner.offset) - 3,
                         rec.begin() + static_cast<long>(owner.offset) + 5),
             "flarn-x1");
   EXPECT_EQ(log.count("TLS ALPN prefix 'fla' matched"), 1);
   EXPECT_EQ(log.count("Connected socket ALPN handoff complete"), 1);

   /* The duplicate still carries the untouched connection: TLS and data go on over it. */
   int err = 0;
   AsyncSocket *taken = AsyncSocket_AttachToFd(owner.dupFd, nullptr, &err);
   ASSERT_NE(taken, nullptr);
   Handover h;
   AsyncSocket_SetErrorFn(taken, Handover::onError, &h);
   // This works only if the ClientHello is still waiting in the socket. Had the look consumed it,
   // the accept would wait for a hello the client does not send again.
   ASSERT_EQ(AsyncSocket_StartSslAccept(taken, SSL_DefaultServerContext(), Handover::onSsl, &h),
             ASOCKERR_SUCCESS);
   ASSERT_TRUE(loopUntil([&] { return h.handshake; }));
   EXPECT_TRUE(h.ok);
   ASSERT_EQ(AsyncSocket_RecvPartial(taken, h.chunk, sizeof h.chunk, Handover::onRecv, &h),
             ASOCKERR_SUCCESS);
   EXPECT_TRUE(loopUntil([&] { return h.data == "hello\n"; }));
   EXPECT_EQ(h.data, "hello\n");
   AsyncSocket_Close(taken);
   sh.stop(5000);
   // A connection that was handed off neither reaches onConnect nor counts as an accepted
   // WebSocket.
   EXPECT_EQ(owner.connects, 0);
   EXPECT_EQ(AsyncSocket_WebSocketGetNumAccepted(listener_), 0u);
}

TEST_F(WebSocketServerTls, RefusedHandoffEndsTheConnection)
{
   LogCapture log;
   AlpnOwner owner;
   owner.verdict = ASOCKERR_GENERIC;
   int port = listen(&owner, kPrefix);
   Child sh({"/bin/sh", "-c", sClientCommand(port, "flarn-x1")});
   // The status is not checked, because the shell ends with that of echo; the client's own status
   // is in the last line.
   pumpUntilExit(sh);
   std::vector<std::string> lines = sh.lines();
   ASSERT_FALSE(lines.empty());
   /* No handshake: s_client fails. */
   EXPECT_NE(lines.back(), "exit 0");
   EXPECT_EQ(owner.handoffs, 1);
   EXPECT_EQ(owner.connects, 0);
   EXPECT_EQ(log.count("Socket ALPN handoff aborted due to error"), 1);
   EXPECT_EQ(log.count("Accept socket (state: 2) in error"), 1);
   // The text stops at the colon since the client's port differs from run to run.
   EXPECT_EQ(log.count("TcpSocketOnSocketError: Terminating connection from client 127.0.0.1:"), 1);
}

/* A plain line and its answer, then TLS and the WebSocket handshake on the same connection. */
constexpr char kPyUpgradeTls[] = R"(
import asyncio, socket, ssl, sys, websockets
async def main():
    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
    s.sendall(b'HELLO\n')
    got = b''
    while len(got) < 3:
        got += s.recv(3 - len(got))
    print('plain', got.decode().strip(), flush=True)
    s.setblocking(False)
    ctx = ssl.create_default_context(cafile=sys.argv[2])
    async with websockets.connect('wss://localhost/up', sock=s, ssl=ctx,
                                  server_hostname='localhost', subprotocols=['binary'],
                                  ping_interval=None, max_size=None, open_timeout=10,
                                  close_timeout=5) as ws:
        for n in (1, 100000):
            data = bytes((i * 7) & 255 for i in range(n))
            await ws.send(data)
            back = await asyncio.wait_for(ws.recv(), 10)
            print('echo', n, back == data, flush=True)
asyncio.run(main())
)";

TEST_F(WebSocketServerTls, UpgradeInPlaceWithTls)
{
   EchoOwner echo;
   echo.sizes = {1, 100000};
   PlainThenUpgrade plain;
   plain.echo = &echo;
   plain.useTls = true;
   int err = -1;
   // A plain TCP listener, kept out of listener_, so the test closes it itself at the end.
   AsyncSocket *tcpListener =
       AsyncSocket_Listen("127.0.0.1", 0, PlainThenUpgrade::onAccept, &plain, nullptr, &err);
   ASSERT_NE(tcpListener, nullptr);
   Child py({kTimeout, "30", kPython, "-c", kPyUpgradeTls,
             std::to_string(AsyncSocket_GetPort(tcpListener)), ca_->caCert()});
   EXPECT_EQ(pumpUntilExit(py), 0);
   // There is no "closed" line, as this script prints nothing after its echoes.
   std::vector<std::string> want = {"plain OK", "echo 1 True", "echo 100000 True"};
   EXPECT_EQ(py.lines(), want);
   EXPECT_EQ(plain.upgradeErr, ASOCKERR_SUCCESS);
   EXPECT_EQ(echo.connects, 1);
   EXPECT_EQ(echo.uri, "/up");
   EXPECT_TRUE(plain.errors.empty());
   if (echo.conn != nullptr) {
      AsyncSocket_Close(echo.conn);
   }
   AsyncSocket_Close(tcpListener);
}

/* Our own client over wss: the handshake on the default client context, then an echo. */
struct OwnClient {
   bool connected = false;
   std::vector<int> errors;
   // A member and not a temporary, because the send is asynchronous and the bytes must stay in
   // place until it completes.
   char out[5] = {'o', 'w', 'n', 'w', 's'};
   char in[5] = {};
   bool echoed = false;
};

TEST_F(WebSocketServerTls, OwnClientOverWss)
{
   AlpnOwner owner;
   owner.sizes = {5};
   int port = listen(&owner, nullptr);
   OwnClient c;
   int err = -1;
   std::string url = "wss://localhost:" + std::to_string(port) + "/own";
   AsyncSocket *cl = AsyncSocket_ConnectWebSocket(
       url.c_str(), nullptr, nullptr, nullptr, nullptr,
       [](AsyncSocket *, void *cd) { static_cast<OwnClient *>(cd)->connected = true; }, &c, 0,
       nullptr, &err);
   ASSERT_NE(cl, nullptr) << err;
   AsyncSocket_SetErrorFn(
       cl,
       [](int e, AsyncSocket *, void *cd) { static_cast<OwnClient *>(cd)->errors.push_back(e); },
       &c);
   // Waits for either outcome, so a failed handshake ends the loop at once and the next check
   // reports it.
   ASSERT_TRUE(loopUntil([&] { return c.connected || !c.errors.empty(); }));
   ASSERT_TRUE(c.connected);
   EXPECT_TRUE(c.errors.empty());
   // The completion callback does nothing; the echo below proves that the bytes went out.
   ASSERT_EQ(AsyncSocket_Send(
                 cl, c.out, sizeof c.out, [](void *, int, AsyncSocket *, void *) {}, nullptr),
             ASOCKERR_SUCCESS);
   // A whole receive calls back once all 5 bytes are in c.in, so a flag is enough and the length
   // need not be looked at.
   ASSERT_EQ(AsyncSocket_Recv(
                 cl, c.in, sizeof c.in,
                 [](void *, int, AsyncSocket *, void *cd) {
                    static_cast<OwnClient *>(cd)->echoed = true;
                 },
                 &c),
             ASOCKERR_SUCCESS);
   ASSERT_TRUE(loopUntil([&] { return c.echoed; }));
   EXPECT_EQ(std::string(c.in, sizeof c.in), "ownws");
   EXPECT_EQ(owner.uri, "/own");
   AsyncSocket_Close(cl);
   if (owner.conn != nullptr) {
      AsyncSocket_Close(owner.conn);
   }
}

// Shared by both ends of one connection: done counts finished handshakes and ok the successful
// ones, a true result adding 1. Two of each means that client and server both succeeded.
struct Handshakes {
   int done = 0;
   int ok = 0;
   static void cb(bool ok, AsyncSocket *, void *cd)
   {
      auto *h = static_cast<Handshakes *>(cd);
      h->done++;
      h->ok += ok;
   }
   static void onError(int, AsyncSocket *, void *) {}
};

/* TCP sockets: a null TLS context means the role's default context for every handshake call. */
TEST_F(WebSocketServerTls, NullTlsContextsMeanTheDefaultOnes)
{
   Handshakes hs;
   AsyncSocket *accepted = nullptr;
   // The accept callback is a lambda without captures, as a plain function pointer requires, so
   // what it needs travels in this struct through the client data.
   struct Accept {
      Handshakes *hs;
      AsyncSocket **accepted;
   } acc{&hs, &accepted};
   int err = 0;
   AsyncSocket *l = AsyncSocket_Listen(
       "127.0.0.1", 0,
       [](AsyncSocket *asock, void *cd) {
          auto *a = static_cast<Accept *>(cd);
          *a->accepted = asock;
          AsyncSocket_SetErrorFn(asock, Handshakes::onError, nullptr);
          EXPECT_EQ(AsyncSocket_StartSslAccept(asock, nullptr, Handshakes::cb, a->hs),
                    ASOCKERR_SUCCESS);
       },
       &acc, nullptr, &err);
   ASSERT_NE(l, nullptr);
   bool connected = false;
   AsyncSocket *c = AsyncSocket_Connect(
       "127.0.0.1", static_cast<unsigned>(AsyncSocket_GetPort(l)),
       [](AsyncSocket *, void *cd) { *static_cast<bool *>(cd) = true; }, &connected, 0, nullptr,
       &err);
   ASSERT_NE(c, nullptr);
   AsyncSocket_SetErrorFn(c, Handshakes::onError, nullptr);
   // StartSslConnect needs an established TCP connection, so the loop runs until the connect
   // callback has fired.
   ASSERT_TRUE(loopUntil([&] { return connected; }));
   EXPECT_EQ(AsyncSocket_StartSslConnect(c, nullptr, "localhost", nullptr, Handshakes::cb, &hs),
             ASOCKERR_SUCCESS);
   EXPECT_TRUE(loopUntil([&] { return hs.done == 2; }));
   EXPECT_EQ(hs.ok, 2);
   AsyncSocket_Close(c);
   if (accepted != nullptr) {
      AsyncSocket_Close(accepted);
   }
   AsyncSocket_Close(l);

   /* The blocking client handshake, against openssl s_server. */
   std::unique_ptr<ssltest::SServer> server = Serve(ca_->cert("server"), ca_->key("server"));
   // Reset for the second connection; left true, the wait below would return before the socket had
   // connected.
   connected = false;
   c = AsyncSocket_Connect(
       "127.0.0.1", static_cast<unsigned>(server->port()),
       [](AsyncSocket *, void *cd) { *static_cast<bool *>(cd) = true; }, &connected, 0, nullptr,
       &err);
   ASSERT_NE(c, nullptr);
   AsyncSocket_SetErrorFn(c, Handshakes::onError, nullptr);
   ASSERT_TRUE(loopUntil([&] { return connected; }));
   // This call does not return to the poll loop until the handshake is over, so the peer has to be
   // a separate process: a listener on this loop could not answer meanwhile.
   EXPECT_TRUE(AsyncSocket_ConnectSSL(c, nullptr, "localhost", nullptr));
   AsyncSocket_Close(c);
}

} // namespace
