// The channel proxy across three processes joined by socketpairs: this process is the remote
// peer, a forked hub process runs the main instance with the hub beside it, and a forked node
// process runs the forwarder with a test plug-in behind the proxy's interface table.

#include "klcProxy.h"
#include "klcSessionEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>

namespace {

constexpr int32_t kSessionId = 33;
const std::string kPluginAccept = "plugin-accept";
const std::string kRemoteAccept = "remote-accept";
const std::string kOpenData = "hello-x";
// 65536 and 65537 lie on either side of 64 KiB and 300000 is several times that, so the echo is
// tried both at that border and well beyond it.
const std::vector<size_t> kSizes = {1, 100, 4096, 65536, 65537, 300000};

// ---- the node: a plug-in that echoes "feat-x" and opens "feat-y" ----

struct Plugin {
   // Its size field has to be set before KLCPRXY_InitClient() fills the table. The plug-in's
   // channel and listener calls then go through it.
   KlcIntf t{};
   KlcListenerHandle listener = nullptr;
   // Guards the counters, strings and flags that the callbacks write and runNode() reads while it
   // waits and reports.
   std::mutex m;
   std::string xInitial;
   std::string yAccept;
   // 99 stands for "no open seen yet", so a callback that did not come cannot be mistaken for
   // status 0.
   uint32_t yStatus = 99;
   uint64_t sends = 0;
   uint64_t completes = 0;
   // Starts at a value no real count reaches, so a report made without a close of feat-x is easy
   // to tell from one with all sends completed.
   uint64_t completesAtClose = ~0ull;
   uint64_t sendsAtClose = 0;
   int xCloses = 0;
   int yCloses = 0;
   bool xOpen = false;
   uint32_t xCloseReason = 99;
   KlcChannelHandle x = nullptr;
   KlcChannelHandle y = nullptr;
   int connected = 0;
};

// Client data of the two plug-in channels. Both share one set of callbacks, and isX tells those
// which fields to fill. The tags must outlive the channels; they live in runNode()'s frame.
struct ChanTag {
   Plugin *plugin;
   bool isX;
};

// Serves the accepted feat-x as well as the opened feat-y. For feat-y the data is what the remote
// side passed when accepting; null data is stored as an empty string.
void pOnOpen(KlcChannelHandle h, uint32_t, uint32_t status, const void *data, uint32_t len,
             void *cd)
{
   auto *tag = static_cast<ChanTag *>(cd);
   std::lock_guard<std::mutex> g(tag->plugin->m);
   if (tag->isX) {
      tag->plugin->x = h;
      tag->plugin->xOpen = status == 0;
   } else {
      tag->plugin->y = h;
      tag->plugin->yStatus = status;
      tag->plugin->yAccept.assign(static_cast<const char *>(data), data != nullptr ? len : 0);
   }
}

// When feat-x closes, the two counters are copied as they stand. The report can then show whether
// every echo had completed before the close was delivered, rather than some time later.
void pOnClose(KlcChannelHandle, uint32_t reason, void *cd)
{
   auto *tag = static_cast<ChanTag *>(cd);
   Plugin *p = tag->plugin;
   std::lock_guard<std::mutex> g(p->m);
   if (tag->isX) {
      p->xCloses++;
      p->xCloseReason = reason;
      p->completesAtClose = p->completes;
      p->sendsAtClose = p->sends;
   } else {
      p->yCloses++;
   }
}

// The completion returns ownership of the buffer that pOnRecv() allocated, so this is where an
// echoed copy is freed.
void pOnSendComplete(KlcChannelHandle, uint32_t, void *buf, uint32_t, void *cd, void *, uint32_t)
{
   auto *tag = static_cast<ChanTag *>(cd);
   free(buf);
   std::lock_guard<std::mutex> g(tag->plugin->m);
   tag->plugin->completes++;
}

// Echoes the message from a copy, because the received buffer is handed back at the end while the
// copy has to live until its send completes.
void pOnRecv(KlcChannelHandle h, uint32_t, void *data, uint32_t len, void *cd)
{
   auto *tag = static_cast<ChanTag *>(cd);
   Plugin *p = tag->plugin;
   // The extra byte keeps the allocation from being one of zero bytes, for which malloc may return
   // null.
   void *copy = malloc(len + 1);
   memcpy(copy, data, len);
   uint32_t id = 0;
   {
      std::lock_guard<std::mutex> g(p->m);
      // Counted before the send, since the completion may run before Send returns and completes
      // would then be ahead of sends for a moment. The mutex is released first because the
      // completion callback takes the same one, and it cannot be locked twice by one thread.
      p->sends++;
   }
   if (p->t.Send(h, 0, 0, copy, len, nullptr, &id) != 0) {
      // A refused send leaves the copy with the caller. It still counts as a send, so the report
      // would show fewer completes than sends.
      free(copy);
   }
   p->t.RecvComplete(h, data);
}

const KlcChannelEvents kPluginChannelEvents = {pOnOpen, pOnClose, pOnSendComplete, nullptr,
                                               pOnRecv, nullptr,  nullptr};
// Set by runNode() before the listener exists. The listener callbacks receive the Plugin as their
// client data, so they take the tags for new channels from here.
ChanTag *gTagX;
ChanTag *gTagY;

// Opens feat-y from the node as soon as the session is reported. The initial data "from-node" is
// passed with its length of 9, without the terminator, and reaches the remote peer in
// rOnPeerOpen().
void pOnConnect(const char *, KlcListenerHandle l, KlcSessionHandle session, uint32_t, uint32_t,
                void *cd)
{
   auto *p = static_cast<Plugin *>(cd);
   {
      std::lock_guard<std::mutex> g(p->m);
      p->connected++;
   }
   uint32_t id = 0;
   p->t.OpenChannel(l, "feat-y", session, &kPluginChannelEvents, 0x1a000002, 0, 0, "from-node", 9,
                    gTagY, &id);
}

// Accepts feat-x after noting the opener's data. The accept data given here travels back to the
// opener's rOnOpen(), which is how the test knows that the answer came from the plug-in and not
// from the hub.
void pOnPeerOpen(const char *, KlcListenerHandle, KlcOpenChan *req, uint32_t, uint32_t,
                 const void *data, uint32_t len, void *cd)
{
   auto *p = static_cast<Plugin *>(cd);
   {
      std::lock_guard<std::mutex> g(p->m);
      p->xInitial.assign(static_cast<const char *>(data), data != nullptr ? len : 0);
   }
   uint32_t id = 0;
   p->t.AcceptChannel(req, 0, &kPluginChannelEvents, kPluginAccept.data(),
                      static_cast<uint32_t>(kPluginAccept.size()), gTagX, &id);
}

void pOnListenerClose(KlcListenerHandle, void *) {}

// The return value becomes the exit status of the forked process: 0 for success, otherwise a
// number from 20 to 24 that names the step that failed. The parent expects 0 from waitChild().
int runNode(int fd, int resultFd)
{
   Poll_InitDefault();
   Plugin p;
   ChanTag tx{&p, true};
   ChanTag ty{&p, false};
   gTagX = &tx;
   gTagY = &ty;
   p.t.size = sizeof p.t;
   KlcIntfVersion v{1, 5};
   KlcProxySendCompleteFn sc = nullptr;
   KlcProxyRecvCompleteFn rc = nullptr;
   if (KLCPRXY_InitClient(&v, &p.t, &sc, &rc) != 0 || sc == nullptr) {
      return 20;
   }
   // A second initialisation must answer 1 and leave the first one in force, as the table goes on
   // being used below.
   if (KLCPRXY_InitClient(&v, &p.t, &sc, &rc) != 1) {
      return 21;
   }
   KlcListenerEvents lev = {pOnConnect, pOnPeerOpen, pOnListenerClose, nullptr};
   // The listener is active before the hub is connected, so it is there when the session is
   // announced and when feat-x is offered.
   if (p.t.CreateListener.full(kSessionId, "feat-*", &lev, &p, &p.listener) != 0 ||
       p.t.ActivateListener(p.listener) != 0) {
      return 22;
   }
   auto transport = std::make_unique<KlcSocketTransport>(fd);
   KlcTransportBe tbe = transport->be(0);
   KlcProxyHubHandle hub = nullptr;
   if (KLCPRXY_ConnectToHub(static_cast<uint32_t>(getpid()), kSessionId, kSessionId, &tbe, "ser-1",
                            nullptr, nullptr, &hub) != 0) {
      return 23;
   }
   // Both channels are closed by the remote peer. If that does not happen within the limit, done
   // is 0 and the report is still written, so the parent sees how far things came.
   bool done = KlcRuntimePoll::loopUntil(
       [&] {
          std::lock_guard<std::mutex> g(p.m);
          return p.xCloses > 0 && p.yCloses > 0;
       },
       60000);
   std::ostringstream out;
   {
      std::lock_guard<std::mutex> g(p.m);
      out << "done=" << done << " connected=" << p.connected << " xInitial=" << p.xInitial
          << " yStatus=" << p.yStatus << " yAccept=" << p.yAccept << " sends=" << p.sends
          << " completes=" << p.completes << " atClose=" << p.completesAtClose << "/"
          << p.sendsAtClose << " xCloses=" << p.xCloses << " xReason=" << p.xCloseReason
          << " yCloses=" << p.yCloses << "\n";
   }
   std::string s = out.str();
   // The report is one short line written in a single call. It goes out before the teardown, so
   // the parent gets it even if a later step fails.
   if (write(resultFd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) {
      return 24;
   }
   // Connection, listener and client are taken down first. The passes that follow run the work
   // this leaves behind, and the transport is destroyed last because that work may still use it.
   KLCPRXY_DisconnectFromHub(hub);
   p.t.CloseListener(p.listener);
   KLCPRXY_UninitClient();
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   transport.reset();
   return 0;
}

// ---- nodes that talk over message channels ----

struct MsgChan {
   KlcProxyMsgChannelHandle h = nullptr;
   // Counts the answers to an open, whether accepted or refused; openMsg() waits for it to leave
   // 0.
   int opens = 0;
   uint32_t openStatus = 99;
   uint64_t id = 0;
   std::vector<std::string> msgs;
   // Runs parallel to msgs: the entry at the same index is the id of the channel that sent the
   // message.
   std::vector<uint64_t> sources;
};

// One mutex for all message channels of a process, so that a check across several of them, such as
// a1 and a2 both having heard something, needs a single lock.
std::mutex gMsgMutex;

void mOnOpen(KlcProxyMsgChannelHandle, uint32_t status, uint64_t id, void *cd)
{
   auto *c = static_cast<MsgChan *>(cd);
   std::lock_guard<std::mutex> g(gMsgMutex);
   c->opens++;
   c->openStatus = status;
   c->id = id;
}

// The text is built from pointer and length, so an empty message becomes an empty entry and still
// counts.
void mOnRecv(KlcProxyMsgChannelHandle, uint64_t, uint64_t source, const void *data, uint32_t len,
             void *cd)
{
   auto *c = static_cast<MsgChan *>(cd);
   std::lock_guard<std::mutex> g(gMsgMutex);
   c->msgs.emplace_back(static_cast<const char *>(data), len);
   c->sources.push_back(source);
}

const KlcProxyMsgChannelEvents kMsgEvents = {nullptr, mOnRecv, mOnOpen};

// Starts from an all-zero descriptor; snprintf cuts a name that is too long and still terminates
// it. For "a1" the feature name is "feature-a1".
KlcProxyMsgChannelDesc msgDesc(const char *name)
{
   KlcProxyMsgChannelDesc d{};
   d.word = 7;
   snprintf(d.channelName, sizeof d.channelName, "%s", name);
   snprintf(d.featureName, sizeof d.featureName, "feature-%s", name);
   return d;
}

// True means that an answer arrived, not that the channel was accepted. Refusals come through
// mOnOpen() as well, so a caller that cares must look at openStatus, as the limit check in node A
// does.
bool openMsg(KlcProxyHubHandle hub, MsgChan *c, const char *name)
{
   if (KLCPRXY_OpenMsgChannel(hub, &kMsgEvents, c, &c->h, msgDesc(name)) != 0) {
      return false;
   }
   return KlcRuntimePoll::loopUntil([&] {
      std::lock_guard<std::mutex> g(gMsgMutex);
      return c->opens > 0;
   });
}

// The brackets keep empty messages visible: "from-b", "" and "end" give "[from-b][][end]". Call it
// with gMsgMutex held, as both nodes do.
std::string joined(const MsgChan &c)
{
   std::string out;
   for (const std::string &m : c.msgs) {
      out += "[" + m + "]";
   }
   return out;
}

// Connects to the hub and waits for its control channel.
KlcProxyHubHandle connectNode(int fd, std::unique_ptr<KlcSocketTransport> *transport)
{
   KlcIntf t{};
   t.size = sizeof t;
   KlcIntfVersion v{2, 0};
   KlcProxySendCompleteFn sc = nullptr;
   KlcProxyRecvCompleteFn rc = nullptr;
   if (KLCPRXY_InitClient(&v, &t, &sc, &rc) != 0) {
      return nullptr;
   }
   // Static because the callback is a lambda without captures, passed as a plain function pointer,
   // and so cannot reach a local variable. The count is not reset, so the wait is meaningful for
   // one connection per process; each node makes exactly one.
   static std::atomic<int> connected{0};
   *transport = std::make_unique<KlcSocketTransport>(fd);
   KlcTransportBe tbe = (*transport)->be(0);
   KlcProxyHubHandle hub = nullptr;
   auto cb = [](void *, uint32_t) { connected++; };
   if (KLCPRXY_ConnectToHub(static_cast<uint32_t>(getpid()), kSessionId, kSessionId, &tbe,
                            "ser-1", cb, nullptr, &hub) != 0 ||
       !KlcRuntimePoll::loopUntil([&] { return connected.load() > 0; })) {
      return nullptr;
   }
   return hub;
}

// Disconnects first, then lets the poll finish the leftover work, and destroys the transport last
// because that work may still use it.
void finishNode(KlcProxyHubHandle hub, std::unique_ptr<KlcSocketTransport> *transport)
{
   KLCPRXY_DisconnectFromHub(hub);
   KLCPRXY_UninitClient();
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   transport->reset();
}

// Returns 0, or 44 for a write that failed or was cut short; the nodes hand this on as their exit
// status.
int writeResult(int fd, const std::string &s)
{
   return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()) ? 0 : 44;
}

// Node A: two channels; after B's broadcast, an empty broadcast, a directed send that must
// reach nobody, an end marker, then channels up to the session's limit.
int runMsgNodeA(int fd, int readyFd, int resultFd)
{
   Poll_InitDefault();
   std::unique_ptr<KlcSocketTransport> transport;
   KlcProxyHubHandle hub = connectNode(fd, &transport);
   if (hub == nullptr) {
      return 40;
   }
   MsgChan a1, a2;
   // Both channels are open before node B learns their ids and connects, so B's broadcast cannot
   // come too early for either of them.
   if (!openMsg(hub, &a1, "a1") || !openMsg(hub, &a2, "a2")) {
      return 41;
   }
   uint64_t ids[2] = {a1.id, a2.id};
   if (write(readyFd, ids, sizeof ids) != sizeof ids) {
      return 42;
   }
   bool heard = KlcRuntimePoll::loopUntil([&] {
      std::lock_guard<std::mutex> g(gMsgMutex);
      return !a1.msgs.empty() && !a2.msgs.empty();
   });
   // a1 sends these three, so they show up at a2 and b1 but not at a1 itself, whose list stays at
   // "[from-b]".
   KLCPRXY_SendMsgChannel(a1.h, KLC_PROXY_MSG_CHANNEL_BROADCAST, nullptr, 0);
   KLCPRXY_SendMsgChannel(a1.h, 5, "bad", 3);
   // Sent after the directed message and used as a fence: once "end" has arrived with no "bad"
   // before it, the directed message is known to have reached nobody.
   KLCPRXY_SendMsgChannel(a1.h, KLC_PROXY_MSG_CHANNEL_BROADCAST, "end", 3);
   // Three messages for a2: B's broadcast, the empty one and the end marker.
   KlcRuntimePoll::loopUntil([&] {
      std::lock_guard<std::mutex> g(gMsgMutex);
      return a2.msgs.size() >= 3;
   });
   // Three channels exist (a1, a2, b1): 61 more fit, the 65th is refused.
   std::vector<std::unique_ptr<MsgChan>> more;
   int accepted = 0;
   int refused = 0;
   // 62 opens on top of the three existing channels: the first 61 bring the total to 64 and the
   // last one is refused. That refusal still makes openMsg() return true, so it is counted here
   // and not treated as an error.
   for (int i = 0; i < 62; i++) {
      more.push_back(std::make_unique<MsgChan>());
      if (!openMsg(hub, more.back().get(), "more")) {
         return 43;
      }
      (more.back()->openStatus == 0 ? accepted : refused)++;
   }
   uint64_t refusedId = more.back()->id;
   // a1 closes only once node B has read its information.
   fcntl(readyFd, F_SETFL, O_NONBLOCK);
   // From here the ready socket does not block. The node's transport is served by the poll loop,
   // which a blocking read would stop.
   char queried = 0;
   if (!KlcRuntimePoll::loopUntil([&] { return read(readyFd, &queried, 1) == 1; }, 60000)) {
      return 46;
   }
   KLCPRXY_CloseMsgChannel(a1.h);
   std::ostringstream out;
   {
      std::lock_guard<std::mutex> g(gMsgMutex);
      out << "heard=" << heard << " a1=" << joined(a1) << " a2=" << joined(a2)
          << " accepted=" << accepted << " refused=" << refused << " refusedId=" << refusedId
          << " sendOnClosed=" << KLCPRXY_SendMsgChannel(a1.h, KLC_PROXY_MSG_CHANNEL_BROADCAST, "x", 1)
          << "\n";
   }
   // Node B reports before this node goes away; the poll loop carries the close meanwhile.
   char done = 0;
   // Node B waits to see a1's close, which this process has to deliver, so A keeps its loop
   // running until B says it has finished.
   if (!KlcRuntimePoll::loopUntil([&] { return read(readyFd, &done, 1) == 1; }, 60000)) {
      return 45;
   }
   int rc = writeResult(resultFd, out.str());
   finishNode(hub, &transport);
   return rc;
}

int runMsgNodeB(int fd, int readyFd, pid_t nodeA, int resultFd)
{
   Poll_InitDefault();
   uint64_t ids[2];
   // A blocking read holds this node back until A has opened both of its channels. The poll has
   // nothing to serve yet, so blocking does no harm here.
   if (read(readyFd, ids, sizeof ids) != sizeof ids) {
      return 50;
   }
   std::unique_ptr<KlcSocketTransport> transport;
   KlcProxyHubHandle hub = connectNode(fd, &transport);
   if (hub == nullptr) {
      return 51;
   }
   MsgChan b1;
   if (!openMsg(hub, &b1, "b1")) {
      return 52;
   }
   KLCPRXY_SendMsgChannel(b1.h, KLC_PROXY_MSG_CHANNEL_BROADCAST, "from-b", 6);
   // Two messages are due: the empty broadcast and "end". The directed "bad" would show up between
   // them.
   bool ended = KlcRuntimePoll::loopUntil([&] {
      std::lock_guard<std::mutex> g(gMsgMutex);
      return b1.msgs.size() >= 2;
   });
   uint8_t info[KLC_PROXY_MSG_CHANNEL_INFO_BYTES] = {};
   // Asked while a1 is still open. The byte written below is what allows A to close it, so the
   // query has to come first.
   KlcStatus infoStatus = KLCPRXY_GetMsgChannelInfo(hub, ids[0], info);
   uint32_t pid;
   // The process id sits at byte 524 of the information block and the name begins at byte 12. The
   // id is copied out because a byte array is not suitably aligned or typed for reading a number
   // in place.
   memcpy(&pid, info + 524, 4);
   const char queried = 1;
   if (write(readyFd, &queried, 1) != 1) {
      return 53;
   }
   // a1's close reaches this node, which then forgets it.
   bool forgotten = KlcRuntimePoll::loopUntil(
       [&] { return KLCPRXY_GetMsgChannelInfo(hub, ids[0], info) != 0; });
   std::ostringstream out;
   {
      std::lock_guard<std::mutex> g(gMsgMutex);
      // fromA1 checks the number of sources before it looks at the first one, so a missing message
      // gives 0 and no read beyond the vector.
      out << "ended=" << ended << " b1=" << joined(b1) << " fromA1=" << (b1.sources.size() == 2 && b1.sources[0] == ids[0])
          << " info=" << infoStatus << " pidIsA=" << (pid == static_cast<uint32_t>(nodeA))
          << " name=" << reinterpret_cast<char *>(info + 12) << " forgotten=" << forgotten
          << " compare=" << KLCPRXY_CompareSerializedToKlcSessionId(hub, "ser-1")
          << KLCPRXY_CompareSerializedToKlcSessionId(hub, "ser-2") << "\n";
   }
   int rc = writeResult(resultFd, out.str());
   finishNode(hub, &transport);
   return rc;
}

// ---- the hub process ----

struct HubSide {
   std::atomic<int> errors{0};
};

// Any error event on the main session is counted. runHub() takes the first one as the sign that
// the remote peer has closed the session.
void hubOnError(KlcSessionHandle, uint32_t, void *cd)
{
   static_cast<HubSide *>(cd)->errors++;
}

// Exit status 0 means success and 30 to 34 name the failed step. Each entry of nodes is a socket
// with the process id of the node behind it, which is why the node processes are forked before
// this one.
int runHub(int remoteFd, const std::vector<std::pair<int, pid_t>> &nodes, int resultFd)
{
   Poll_InitDefault();
   KlcInstanceBe be = KlcRuntimePoll::be();
   KlcInstanceHandle main = nullptr;
   if (KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "hub", &be, nullptr, &main) != 0) {
      return 30;
   }
   KlcIntf host{};
   host.size = KLC_INTF_SIZE_V1_1;
   KlcIntfVersion v11{1, 1};
   KlcProxySendCompleteFn sc = nullptr;
   KlcProxyRecvCompleteFn rc = nullptr;
   // The proxy's server side is built on the host table fetched just before it. Initialising it
   // again must answer 1.
   if (KLCLIB_GetIntf(0, &v11, &host) != 0 || KLCPRXY_InitServer(nullptr, &host, &sc, &rc) != 0 ||
       KLCPRXY_InitServer(nullptr, &host, &sc, &rc) != 1) {
      return 31;
   }
   HubSide side;
   auto remote = std::make_unique<KlcSocketTransport>(remoteFd);
   KlcTransportBe rbe = remote->be(KLC_TRANSPORT_BE_AGENT_SIDE);
   KlcSessionEvents sev = {nullptr, hubOnError, nullptr, nullptr};
   KlcSessionHandle session = nullptr;
   // The session to the remote peer is opened and started before any node is connected to it by
   // its session id.
   if (KLCLIB_OpenSession(main, &rbe, kSessionId, 0, &sev, &side, {}, &session) != 0 ||
       KLCLIB_StartSession(session) != 0) {
      return 32;
   }
   std::vector<std::unique_ptr<KlcSocketTransport>> nodeTransports;
   std::vector<KlcProxyNodeHandle> handles;
   for (auto [fd, pid] : nodes) {
      nodeTransports.push_back(std::make_unique<KlcSocketTransport>(fd));
      KlcTransportBe nbe = nodeTransports.back()->be(0);
      KlcProxyNodeHandle node = nullptr;
      if (KLCPRXY_ConnectNode(static_cast<uint32_t>(pid), kSessionId, &nbe, &node) != 0) {
         return 33;
      }
      handles.push_back(node);
   }
   bool ended = KlcRuntimePoll::loopUntil([&] { return side.errors.load() > 0; }, 60000);
   std::ostringstream out;
   out << "ended=" << ended << " disconnect=";
   for (KlcProxyNodeHandle node : handles) {
      // Each node is disconnected twice: the first call returns 0 and the second 1, as the handle
      // is no longer known. One node gives "0,1;" in the report and two give "0,1;0,1;".
      KlcStatus first = KLCPRXY_DisconnectNode(node);
      KlcStatus second = KLCPRXY_DisconnectNode(node);
      out << first << "," << second << ";";
   }
   out << "\n";
   std::string s = out.str();
   if (write(resultFd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) {
      return 34;
   }
   // The proxy goes first, then the session. The passes finish what both leave behind, after which
   // the transports and, last of all, the main instance are released.
   KLCPRXY_UninitServer();
   KlcSessionCloseParams cp{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   KLCLIB_CloseSession(session, &cp);
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   remote.reset();
   nodeTransports.clear();
   KLCLIB_Uninit(main);
   return 0;
}

// ---- the remote peer (this process) ----

struct RemoteChan {
   std::mutex m;
   KlcChannelHandle h = nullptr;
   // A list rather than a single value, so the test can compare it with {0} and thereby also show
   // that the open was reported exactly once.
   std::vector<uint32_t> openStatus;
   std::string openData;
   std::vector<std::vector<uint8_t>> msgs;
   int closes = 0;
};

void rOnOpen(KlcChannelHandle h, uint32_t, uint32_t status, const void *data, uint32_t len,
             void *cd)
{
   auto *c = static_cast<RemoteChan *>(cd);
   std::lock_guard<std::mutex> g(c->m);
   c->h = h;
   c->openStatus.push_back(status);
   c->openData.assign(static_cast<const char *>(data), data != nullptr ? len : 0);
}

void rOnClose(KlcChannelHandle, uint32_t, void *cd)
{
   auto *c = static_cast<RemoteChan *>(cd);
   std::lock_guard<std::mutex> g(c->m);
   c->closes++;
}

// KlcSendCopy() sent from a lent buffer; the completion returns it here.
void rOnSendComplete(KlcChannelHandle, uint32_t, void *buf, uint32_t, void *, void *, uint32_t)
{
   KlcLentBuffers::giveBack(buf);
}

// Copies the message before handing the buffer back, since data must not be read after that. The
// mutex is already released when the library is called.
void rOnRecv(KlcChannelHandle h, uint32_t, void *data, uint32_t len, void *cd)
{
   auto *c = static_cast<RemoteChan *>(cd);
   {
      std::lock_guard<std::mutex> g(c->m);
      auto *p = static_cast<uint8_t *>(data);
      c->msgs.emplace_back(p, p + len);
   }
   KLCLIB_RecvComplete(h, data);
}

const KlcChannelEvents kRemoteEvents = {rOnOpen, rOnClose, rOnSendComplete, nullptr,
                                        rOnRecv, nullptr,  nullptr};

struct Remote {
   RemoteChan x;
   RemoteChan y;
   // Guards yInitial and yOffers; x and y each have a mutex of their own.
   std::mutex m;
   std::string yInitial;
   int yOffers = 0;
   std::atomic<int> errors{0};
};

void rOnConnect(const char *, KlcListenerHandle, KlcSessionHandle, uint32_t, uint32_t, void *) {}
void rOnListenerClose(KlcListenerHandle, void *) {}
// Accepts the plug-in's feat-y. The channel's later events go to r->y, since that is the client
// data passed on here, while the offer itself is noted in the Remote.
void rOnPeerOpen(const char *, KlcListenerHandle, KlcOpenChan *req, uint32_t, uint32_t,
                 const void *data, uint32_t len, void *cd)
{
   auto *r = static_cast<Remote *>(cd);
   {
      std::lock_guard<std::mutex> g(r->m);
      r->yOffers++;
      r->yInitial.assign(static_cast<const char *>(data), data != nullptr ? len : 0);
   }
   uint32_t id = 0;
   KLCLIB_AcceptChannel(req, 0, &kRemoteEvents, kRemoteAccept.data(),
                        static_cast<uint32_t>(kRemoteAccept.size()), &r->y, &id);
}

void rOnError(KlcSessionHandle, uint32_t, void *cd)
{
   static_cast<Remote *>(cd)->errors++;
}

// Everything a child writes until it closes its end, running this process's poll loop meanwhile.
std::string readAll(int fd)
{
   std::string out;
   // The descriptor must not block, because this process has to keep serving its own session while
   // the child works.
   fcntl(fd, F_SETFL, O_NONBLOCK);
   KlcRuntimePoll::loopUntil(
       [&] {
          char buf[512];
          ssize_t n = read(fd, buf, sizeof buf);
          if (n > 0) {
             out.append(buf, static_cast<size_t>(n));
          }
          // Ends at end of file or on a real error; EAGAIN means that nothing has arrived yet. End
          // of file comes when every copy of the write end is closed, so each process has to close
          // the copies it inherited.
          return n == 0 || (n < 0 && errno != EAGAIN);
       },
       90000);
   return out;
}

// Returns the exit status, -1 if the child ended by a signal, or -2 after 600 waits of 100 ms,
// about a minute. In the last case the child is killed and then collected, so that it does not
// outlive the test.
int waitChild(pid_t pid)
{
   int status = 0;
   for (int i = 0; i < 600; i++) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
         return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(100000);
   }
   kill(pid, SIGKILL);
   waitpid(pid, &status, 0);
   return -2;
}

TEST(KlcProxyTest, ChannelsRelayedBetweenRemoteAndPlugin)
{
   KlcConfigEnv env;
   int remoteHub[2];
   int hubNode[2];
   int nodeResult[2];
   int hubResult[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, remoteHub), 0);
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hubNode), 0);
   ASSERT_EQ(pipe2(nodeResult, O_CLOEXEC), 0);
   ASSERT_EQ(pipe2(hubResult, O_CLOEXEC), 0);
   // The node is forked first because the hub needs its process id to connect it.
   pid_t node = fork();
   ASSERT_GE(node, 0);
   if (node == 0) {
      close(remoteHub[0]);
      close(remoteHub[1]);
      close(hubNode[0]);
      close(nodeResult[0]);
      close(hubResult[0]);
      close(hubResult[1]);
      // _exit ends the child without running the exit handlers and buffered output it inherited
      // from the test process.
      _exit(runNode(hubNode[1], nodeResult[1]));
   }
   pid_t hub = fork();
   ASSERT_GE(hub, 0);
   if (hub == 0) {
      close(remoteHub[0]);
      close(hubNode[1]);
      close(nodeResult[0]);
      // This copy of the node's write end matters: if the hub kept it open, the parent would not
      // see the end of the node's report until the hub exits, and the hub exits after the session
      // is closed, which the parent does later still.
      close(nodeResult[1]);
      close(hubResult[0]);
      _exit(runHub(remoteHub[1], {{hubNode[0], node}}, hubResult[1]));
   }
   close(remoteHub[1]);
   close(hubNode[0]);
   close(hubNode[1]);
   close(nodeResult[1]);
   close(hubResult[1]);

   // The poll is started after both forks, so the children do not inherit a running one and each
   // set up their own.
   Poll_InitDefault();
   Remote r;
   KlcInstanceBe be = KlcRuntimePoll::be();
   KlcInstanceHandle instance = nullptr;
   ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "remote", &be, nullptr, &instance), 0u);
   KlcListenerEvents lev = {rOnConnect, rOnPeerOpen, rOnListenerClose, nullptr};
   KlcListenerHandle listener = nullptr;
   ASSERT_EQ(KLCLIB_CreateListenerInstance(instance, 0, kSessionId, "feat-*", &lev, &r, &listener),
             0u);
   ASSERT_EQ(KLCLIB_ActivateListener(listener), 0u);
   auto transport = std::make_unique<KlcSocketTransport>(remoteHub[0]);
   KlcTransportBe tbe = transport->be(0);
   KlcSessionEvents sev = {nullptr, rOnError, nullptr, nullptr};
   KlcSessionHandle session = nullptr;
   ASSERT_EQ(KLCLIB_OpenSession(instance, &tbe, kSessionId, 0, &sev, &r, {}, &session), 0u);
   ASSERT_EQ(KLCLIB_StartSession(session), 0u);

   // The plug-in's own channel reaches this side through the hub once its listener is mirrored.
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] {
      std::lock_guard<std::mutex> g(r.y.m);
      return !r.y.openStatus.empty();
   }));
   {
      std::lock_guard<std::mutex> g(r.m);
      EXPECT_EQ(r.yInitial, "from-node");
      EXPECT_EQ(r.yOffers, 1);
   }

   uint32_t id = 0;
   ASSERT_EQ(KLCLIB_OpenChannel(listener, "feat-x", session, &kRemoteEvents, 0x1a000002, 0, 0,
                                kOpenData.data(), static_cast<uint32_t>(kOpenData.size()), &r.x,
                                &id),
             0u);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] {
      std::lock_guard<std::mutex> g(r.x.m);
      return !r.x.openStatus.empty();
   }));
   KlcChannelHandle x;
   {
      std::lock_guard<std::mutex> g(r.x.m);
      // Exactly one open callback with status 0.
      ASSERT_EQ(r.x.openStatus, std::vector<uint32_t>{0});
      // The opener sees the plug-in's accept data, so it saw onOpen only after the plug-in.
      EXPECT_EQ(r.x.openData, kPluginAccept);
      x = r.x.h;
   }
   for (size_t i = 0; i < kSizes.size(); i++) {
      // The pattern is seeded with the index, so a message delivered in the wrong place would
      // differ in content even if its size matched.
      ASSERT_EQ(KlcSendCopy(x, KlcPattern(kSizes[i], static_cast<uint32_t>(i))), 0u);
   }
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] {
      std::lock_guard<std::mutex> g(r.x.m);
      return r.x.msgs.size() == kSizes.size();
   }));
   {
      std::lock_guard<std::mutex> g(r.x.m);
      for (size_t i = 0; i < kSizes.size(); i++) {
         // Compared inside EXPECT_TRUE so that a mismatch reports the index and does not print up
         // to 300000 bytes.
         EXPECT_TRUE(r.x.msgs[i] == KlcPattern(kSizes[i], static_cast<uint32_t>(i))) << i;
      }
   }
   // Closing both channels from this side is what lets the node's wait finish and its report be
   // written.
   ASSERT_EQ(KLCLIB_CloseChannel(x, 0), 0u);
   KlcChannelHandle y;
   {
      std::lock_guard<std::mutex> g(r.y.m);
      y = r.y.h;
   }
   ASSERT_EQ(KLCLIB_CloseChannel(y, 0), 0u);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] {
      // Both locks are held together here; the channel callbacks take one of them at a time, so
      // the two cannot block each other.
      std::lock_guard<std::mutex> g1(r.x.m);
      std::lock_guard<std::mutex> g2(r.y.m);
      return r.x.closes > 0 && r.y.closes > 0;
   }));
   // Read while the session is still open. The node finishes after its two closes, whereas the hub
   // waits for the end of the session, so its report can be read only after the close below.
   std::string nodeOut = readAll(nodeResult[0]);
   KlcSessionCloseParams cp{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   EXPECT_EQ(KLCLIB_CloseSession(session, &cp), 0u);
   for (int i = 0; i < 10; i++) {
      KlcRuntimePoll::pass(1000);
   }
   std::string hubOut = readAll(hubResult[0]);
   EXPECT_EQ(waitChild(node), 0);
   EXPECT_EQ(waitChild(hub), 0);
   close(nodeResult[0]);
   close(hubResult[0]);
   KLCLIB_CloseListener(listener);
   transport.reset();
   KLCLIB_Uninit(instance);
   // Comes after the instance is gone, when no send can still refer to a lent buffer.
   KlcLentBuffers::freeAll();
   Poll_Exit();

   // With six sizes the node has to report sends=6 completes=6 atClose=6/6: every echo was
   // completed by the time the close of feat-x was delivered.
   std::string expectNode = "done=1 connected=1 xInitial=" + kOpenData +
                            " yStatus=0 yAccept=" + kRemoteAccept + " sends=" +
                            std::to_string(kSizes.size()) +
                            " completes=" + std::to_string(kSizes.size()) + " atClose=" +
                            std::to_string(kSizes.size()) + "/" + std::to_string(kSizes.size()) +
                            " xCloses=1 xReason=0 yCloses=1\n";
   EXPECT_EQ(nodeOut, expectNode);
   EXPECT_EQ(hubOut, "ended=1 disconnect=0,1;\n");
}

// A bare remote session so that the hub's main session exists.
struct BareRemote {
   KlcInstanceHandle instance = nullptr;
   KlcSessionHandle session = nullptr;
   std::unique_ptr<KlcSocketTransport> transport;
};

// Returns void because the ASSERT macros require it. It sets up neither listener nor session
// callbacks, since the message channels run between the nodes and the hub.
void bareStart(BareRemote *r, int fd)
{
   Poll_InitDefault();
   KlcInstanceBe be = KlcRuntimePoll::be();
   ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "remote", &be, nullptr, &r->instance),
             0u);
   r->transport = std::make_unique<KlcSocketTransport>(fd);
   KlcTransportBe tbe = r->transport->be(0);
   ASSERT_EQ(KLCLIB_OpenSession(r->instance, &tbe, kSessionId, 0, nullptr, nullptr, {},
                                &r->session),
             0u);
   ASSERT_EQ(KLCLIB_StartSession(r->session), 0u);
}

// Closing this session is what ends the hub's wait, so call it once the nodes have reported.
void bareStop(BareRemote *r)
{
   KlcSessionCloseParams cp{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   KLCLIB_CloseSession(r->session, &cp);
   for (int i = 0; i < 10; i++) {
      KlcRuntimePoll::pass(1000);
   }
   r->transport.reset();
   KLCLIB_Uninit(r->instance);
}

TEST(KlcProxyTest, MessageChannelsBetweenNodesOfOneSession)
{
   KlcConfigEnv env;
   int remoteHub[2], hubA[2], hubB[2], ready[2], resA[2], resB[2], resHub[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, remoteHub), 0);
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hubA), 0);
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hubB), 0);
   // A tells B its channel ids, B tells A it is done.
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready), 0);
   ASSERT_EQ(pipe2(resA, O_CLOEXEC), 0);
   ASSERT_EQ(pipe2(resB, O_CLOEXEC), 0);
   ASSERT_EQ(pipe2(resHub, O_CLOEXEC), 0);
   // Forked in this order because node B is given A's process id and the hub needs the ids of
   // both.
   pid_t a = fork();
   ASSERT_GE(a, 0);
   if (a == 0) {
      for (int fd : {remoteHub[0], remoteHub[1], hubA[0], hubB[0], hubB[1], ready[1], resA[0],
                     resB[0], resB[1], resHub[0], resHub[1]}) {
         close(fd);
      }
      _exit(runMsgNodeA(hubA[1], ready[0], resA[1]));
   }
   pid_t b = fork();
   ASSERT_GE(b, 0);
   if (b == 0) {
      for (int fd : {remoteHub[0], remoteHub[1], hubA[0], hubA[1], hubB[0], ready[0], resA[0],
                     resA[1], resB[0], resHub[0], resHub[1]}) {
         close(fd);
      }
      int rc = runMsgNodeB(hubB[1], ready[1], a, resB[1]);
      char done = 1;
      // The done byte is written after B has finished successfully. A failure gives 60 plus the
      // step's number, so 52 is seen as 112, and a failed write of the byte gives 60.
      _exit(rc != 0 || write(ready[1], &done, 1) != 1 ? 60 + rc : 0);
   }
   pid_t hub = fork();
   ASSERT_GE(hub, 0);
   if (hub == 0) {
      for (int fd : {remoteHub[0], hubA[1], hubB[1], ready[0], ready[1], resA[0], resA[1],
                     resB[0], resB[1], resHub[0]}) {
         close(fd);
      }
      _exit(runHub(remoteHub[1], {{hubA[0], a}, {hubB[0], b}}, resHub[1]));
   }
   for (int fd : {remoteHub[1], hubA[0], hubA[1], hubB[0], hubB[1], ready[0], ready[1], resA[1],
                  resB[1], resHub[1]}) {
      close(fd);
   }
   BareRemote r;
   bareStart(&r, remoteHub[0]);
   // B reports first, because A holds its own report back until B's done byte arrives. Both are
   // read before the session is closed, which would otherwise end the hub under them.
   std::string outB = readAll(resB[0]);
   std::string outA = readAll(resA[0]);
   bareStop(&r);
   std::string outHub = readAll(resHub[0]);
   Poll_Exit();
   EXPECT_EQ(waitChild(a), 0);
   EXPECT_EQ(waitChild(b), 0);
   EXPECT_EQ(waitChild(hub), 0);
   for (int fd : {resA[0], resB[0], resHub[0]}) {
      close(fd);
   }
   // A broadcast reaches every other channel of the session, the empty one included; the
   // directed send reaches nobody; a channel past the limit is refused with id 0.
   EXPECT_EQ(outA, "heard=1 a1=[from-b] a2=[from-b][][end] accepted=61 refused=1 refusedId=0 "
                   "sendOnClosed=1\n");
   // compare=10 is two answers side by side: 1 for the session's own "ser-1" and 0 for "ser-2".
   // The messages show no "bad" between the empty one and the end marker.
   EXPECT_EQ(outB, "ended=1 b1=[][end] fromA1=1 info=0 pidIsA=1 name=a1 forgotten=1 compare=10\n");
   EXPECT_EQ(outHub, "ended=1 disconnect=0,1;0,1;\n");
}

} // namespace
