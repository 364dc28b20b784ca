// Display-server datagrams down to the client: a receive worker takes a batch from an upstream
// socket, checks and re-signs each datagram in its own buffer, and sends the batch with as few
// calls as the datagrams allow. Counters, lines and the end of a batch at a deleting error are
// those of datagrams handled one at a time.

#include "batchSend.h"
#include "ferryLog.h"
#include "forwarding.h"
#include "pollLoop.h"
#include "throttledReport.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace {

constexpr uint32_t kDatagramBytes = UFwdEndpointDescriptor::kDatagramBytes;

// What the checks made of one received datagram.
enum class Verdict : uint8_t { Truncated, Foreign, Dropped, Forward };

// A worker's batch: receive areas, what became of each datagram, and the sends down.
struct UpstreamBatch {
   uint8_t buf[kDatagramBatch][kDatagramBytes];
   iovec iov[kDatagramBatch];
   sockaddr_storage src[kDatagramBatch];
   alignas(cmsghdr) uint8_t ctl[kDatagramBatch][kRecvControlBytes];
   mmsghdr msgs[kDatagramBatch];
   Verdict verdict[kDatagramBatch];
   // The header's label when it names another flow (0: none), warned about in order.
   uint32_t foreignLabel[kDatagramBatch];
   // The sends down, and the received datagram each carries.
   int sendOf[kDatagramBatch];
   iovec sendIov[kDatagramBatch];
   mmsghdr sends[kDatagramBatch];
};

// The calling worker's batch, made with its first one; it lives as long as the worker.
UpstreamBatch &workerBatch()
{
   thread_local std::unique_ptr<UpstreamBatch> batch;
   if (!batch) {
      batch = std::make_unique<UpstreamBatch>();
   }
   return *batch;
}

// Takes up to kDatagramBatch datagrams from fd without waiting: their count, or -1 with errno.
int receiveBatch(int fd, UpstreamBatch &b)
{
   for (int i = 0; i < kDatagramBatch; i++) {
      b.iov[i] = iovec{b.buf[i], kDatagramBytes};
      b.src[i] = sockaddr_storage{};
      prepareRecvMsg(b.msgs[i].msg_hdr, &b.src[i], kRecvNameBytes, b.ctl[i], kRecvControlBytes,
                     &b.iov[i], 1);
      b.msgs[i].msg_len = 0;
   }
   int got;
   do {
      got = recvmmsg(fd, b.msgs, kDatagramBatch, 0, nullptr);
   } while (got < 0 && errno == EINTR);
   return got;
}

// The receive-side rules of datagram i: counters, the checks, and re-signing for the client.
// Lines are left for the settling pass.
void checkDatagram(UFwdForwarderContext &ctx, UFwdEndpointDescriptor &ep, UpstreamBatch &b, int i)
{
   FlowDesc &flow = ep.flowDesc;
   msghdr &msg = b.msgs[i].msg_hdr;
   b.foreignLabel[i] = 0;
   if (msg.msg_flags & MSG_TRUNC) {
      ep.RxDgError.fetch_add(1, std::memory_order_relaxed);
      b.verdict[i] = Verdict::Truncated;
      return;
   }
   ep.RxDg.fetch_add(1, std::memory_order_relaxed);
   // Only the display server named by the label may answer through its endpoint.
   if (!flow.up.peerAddr.sameAddress(&b.src[i], msg.msg_namelen)) {
      ep.RxDgError.fetch_add(1, std::memory_order_relaxed);
      b.verdict[i] = Verdict::Foreign;
      return;
   }
   markActive(ep);
   const uint32_t len = b.msgs[i].msg_len;
   uint8_t *buf = b.buf[i];
   ep.dgramLen = len;
   b.verdict[i] = Verdict::Dropped;
   const UdpHeaderLayout &layout = ctx.headerLayout;
   uint32_t label = 0;
   uint16_t payloadOffset = 0;
   if (!layout.parseHeader(buf, len, label, payloadOffset)) {
      ep.RxDgError.fetch_add(1, std::memory_order_relaxed);
      return;
   }
   if (label != 0 && label != ep.label) {
      b.foreignLabel[i] = label;
   }
   if (!layout.checkHmac(flow.up.inHmac, payloadOffset, len, buf)) {
      ep.RxDgError.fetch_add(1, std::memory_order_relaxed);
      return;
   }
   sockaddr_storage local;
   socklen_t localLen = 0;
   getLocalDestAddr(msg, flow.up.peerAddr.family, local, localLen);
   try {
      learnAddress(ep, flow.up.localAddr, local, localLen);
   } catch (const std::exception &e) {
      FERRY_LOG(kLogError, "upstreamSocketRecv: " << e.what());
   }
   layout.writeLabel(flow.down.label, buf);
   layout.writeHmac(payloadOffset, len, buf, flow.down.outHmac);
   b.verdict[i] = Verdict::Forward;
}

// The lines of datagram i's checks.
void reportChecks(const UFwdEndpointDescriptor &ep, const UpstreamBatch &b, int i)
{
   const FlowDesc &flow = ep.flowDesc;
   if (b.verdict[i] == Verdict::Foreign) {
      static ThrottledReport foreign;
      FERRY_LOG_THROTTLED(foreign, kLogWarn,
                          "upstreamSocketRecv: Endpoint of label "
                              << ep.label << " dropped a datagram from a source other than "
                              << flow.up.peerAddr.host << " port " << flow.up.peerAddr.port);
   } else if (b.foreignLabel[i] != 0) {
      static ThrottledReport mismatched;
      FERRY_LOG_THROTTLED(mismatched, kLogWarn,
                          "upstreamPacketReceived"
                              << ": Endpoint of label " << ep.label
                              << " received packet with mismatched label " << b.foreignLabel[i]);
   }
}

// Settles the batch in order: each datagram's lines, then its send's outcome. Stops after a
// send that deletes the endpoint (more is then cleared). Returns the datagrams settled,
// truncated ones not counted.
class Settler {
 public:
   Settler(UFwdForwarderContext &context, const EndpointManager::EndpointRef &endpoint,
           const UpstreamBatch &batch, bool &moreFlag)
       : ctx(context), ep(endpoint), b(batch), more(moreFlag)
   {
   }

   // Settles the datagrams before received index end.
   void upTo(int end)
   {
      for (; next < end; next++) {
         if (b.verdict[next] != Verdict::Truncated) {
            count++;
         }
         reportChecks(*ep, b, next);
      }
   }

   // Settles send k, which took sent bytes (or -1 with err); true when it deleted the endpoint.
   bool sent(int k, ssize_t sentBytes, int err)
   {
      upTo(b.sendOf[k] + 1);
      if (sentBytes == static_cast<ssize_t>(b.sendIov[k].iov_len)) {
         ep->DnTxDg.fetch_add(1, std::memory_order_relaxed);
         return false;
      }
      if (sentBytes >= 0) {
         err = EMSGSIZE;
      }
      if (err == ECONNREFUSED) {
         return false;
      }
      ep->DnTxDgDropped.fetch_add(1, std::memory_order_relaxed);
      if (err == EAGAIN || err == EWOULDBLOCK) {
         return false;
      }
      more = !upEptNetworkError(ep, "UP_TO_DOWN_SEND:", err, ctx);
      return !more;
   }

   // Settles a send that could not be made (no listener).
   void dropped(int k)
   {
      upTo(b.sendOf[k] + 1);
      ep->DnTxDgDropped.fetch_add(1, std::memory_order_relaxed);
   }

   int settled() const { return count; }

 private:
   UFwdForwarderContext &ctx;
   const EndpointManager::EndpointRef &ep;
   const UpstreamBatch &b;
   bool &more;
   int next = 0;
   int count = 0;
};

// Sends the batch's forwarded datagrams to the client and settles the whole batch.
int sendDown(UFwdForwarderContext &ctx, const EndpointManager::EndpointRef &ep, UpstreamBatch &b,
             int got, int nSends, bool &more)
{
   Settler settle(ctx, ep, b, more);
   std::shared_ptr<UFwdEndpointDescriptor> ds = std::atomic_load(&ctx.downstreamEndpoint);
   if (!ds) {
      // No listener (stopped): the client cannot be answered.
      for (int k = 0; k < nSends; k++) {
         settle.dropped(k);
      }
   } else if (nSends > 0) {
      // The batch goes to the client's last known address, from the local address it last used.
      msghdr shape;
      alignas(cmsghdr) uint8_t ctl[kSendControlBytes];
      sockaddr_storage dest;
      {
         std::lock_guard<std::mutex> guard(ep->learnedAddrMutex);
         prepareSendMsg(shape, ctl, dest, nullptr, ep->flowDesc.down);
      }
      for (int k = 0; k < nSends; k++) {
         b.sends[k].msg_hdr = shape;
         b.sends[k].msg_hdr.msg_iov = &b.sendIov[k];
         b.sends[k].msg_len = 0;
      }
      if (sendSegmented(ds->wrsockfd, shape, b.sendIov, nSends, MSG_DONTWAIT)) {
         for (int k = 0; k < nSends; k++) {
            settle.sent(k, static_cast<ssize_t>(b.sendIov[k].iov_len), 0);
         }
      } else {
         sendInOrder(ds->wrsockfd, b.sends, nSends, MSG_DONTWAIT,
                     [&](int k, ssize_t sent, int err) { return settle.sent(k, sent, err); });
      }
   }
   if (more) {
      settle.upTo(got);
   }
   return settle.settled();
}

} // namespace

int upstreamSocketRecv(int fd, bool &more, int pollCtlFd,
                       const std::shared_ptr<UFwdForwarderContext> &ctxRef)
{
   UFwdForwarderContext &ctx = *ctxRef;
   EndpointManager::EndpointRef ep = ctx.endpointMgr->findEndpointByFd(fd);
   if (!ep) {
      more = false;
      return 0;
   }
   if (fd != ep->rdsockfd) {
      static ThrottledReport stale;
      FERRY_LOG_THROTTLED(stale, kLogInfo,
                          "upstreamSocketRecv"
                              << " Woke up from a stale sockfd " << fd << " for upEpt label "
                              << ep->label << " rdsockfd " << ep->rdsockfd << " wrsockfd "
                              << ep->wrsockfd << ", ignored.");
      more = false;
      return 0;
   }
   UpstreamBatch *batch;
   try {
      batch = &workerBatch();
   } catch (const std::exception &e) {
      // Nothing read; the descriptor stays with the worker for another try.
      static ThrottledReport failed;
      FERRY_LOG_THROTTLED(failed, kLogError, "upstreamSocketRecv: " << e.what());
      return 0;
   }
   UpstreamBatch &b = *batch;
   std::lock_guard<std::mutex> serving(ep->receiveMutex);
   int got = receiveBatch(fd, b);
   if (got < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
         if (pollLoop_mod_fd(pollCtlFd, fd, EPOLLIN) != 0) {
            upEptNetworkError(ep, "Re-add UpEpt recv sockfd to poll set:", errno, ctx);
         }
         more = false;
         return 0;
      }
      if (err == ECONNREFUSED) {
         return 0;
      }
      ep->RxDgError.fetch_add(1, std::memory_order_relaxed);
      more = !upEptNetworkError(ep, "UP_RECEIVE:", err, ctx);
      return 0;
   }
   int nSends = 0;
   for (int i = 0; i < got; i++) {
      checkDatagram(ctx, *ep, b, i);
      if (b.verdict[i] == Verdict::Forward) {
         b.sendOf[nSends] = i;
         b.sendIov[nSends] = iovec{b.buf[i], b.msgs[i].msg_len};
         nSends++;
      }
   }
   more = true;
   return sendDown(ctx, ep, b, got, nSends, more);
}
