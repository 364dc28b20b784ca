#include "forwarding.h"

#include "batchSend.h"
#include "ferryLog.h"
#include "pollLoop.h"
#include "throttledReport.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <ios>
#include <memory>
#include <mutex>

namespace {

constexpr int kUpRcvBufBytes = 0x80000;
constexpr int kUpSndBufBytes = 0x40000;
constexpr uint32_t kDatagramBytes = UFwdEndpointDescriptor::kDatagramBytes;
// Client datagrams taken by one receive call of the downstream thread.
constexpr int kRecvBatch = kDatagramBatch;

bool isTransient(int err)
{
   return err == ENOMEM || err == EMSGSIZE || err == ENOBUFS || err == EHOSTUNREACH;
}

// Sends the datagram in iov to one side of ep's flow from socket fd.
ssize_t sendToSide(UFwdEndpointDescriptor &ep, const FlowSide &side, int fd, iovec *iov, int flags)
{
   msghdr msg;
   uint8_t ctl[kSendControlBytes];
   sockaddr_storage dest;
   {
      std::lock_guard<std::mutex> guard(ep.learnedAddrMutex);
      prepareSendMsg(msg, ctl, dest, iov, side);
   }
   ssize_t sent;
   do {
      sent = sendmsg(fd, &msg, flags);
   } while (sent < 0 && errno == EINTR);
   return sent;
}

// Makes the endpoint of label for a client datagram and has the poll loop watch it.
EndpointManager::EndpointRef makeUpstreamEndpoint(uint32_t label,
                                                  const std::shared_ptr<UFwdForwarderContext> &ctx)
{
   EndpointManager &mgr = *ctx->endpointMgr;
   EndpointManager::EndpointRef ep = mgr.createEndpoint(label, upstreamSocketDestructor(ctx));
   if (!ep) {
      static ThrottledReport failed;
      FERRY_LOG_THROTTLED(failed, kLogDebug,
                          "Failed to create upstream endpoint with label " << label);
      return ep;
   }
   UFwd_setSocketBuf(ep->rdsockfd, SO_RCVBUF, kUpRcvBufBytes);
   UFwd_setSocketBuf(ep->wrsockfd, SO_SNDBUF, kUpSndBufBytes);
   UFwd_requestLocalDestAddr(ep->rdsockfd, ep->flowDesc.up.peerAddr.family);
   int rc = pollLoop_add_fd(ctx->pollCtlFd, ep->rdsockfd, EPOLLIN);
   if (rc != 0) {
      static ThrottledReport failed;
      FERRY_LOG_THROTTLED(failed, kLogError,
                          "Failed to add upstream endpoint's READ sockfd "
                              << ep->rdsockfd << " to pollLoop, error: " << rc);
      mgr.removeEndpoint(ep);
      return EndpointManager::EndpointRef();
   }
   FERRY_LOG(kLogInfo, "Created upstream endpoint:"
                           << " label 0x" << std::hex << label << std::dec << "/" << label
                           << " sockfds " << ep->rdsockfd << " " << ep->wrsockfd);
   return ep;
}

// What the downstream thread keeps from one datagram to the next.
struct DownstreamState {
   ThrottledReport hmacFailures{"downstreamPacketReceivedFailed HMAC Check!\n"};
   // The down-side key of the last label checked before an endpoint was made for it.
   HmacInfo newLabelHmac;
};

void reportHmacFailure(UFwdEndpointDescriptor &ds, DownstreamState &state)
{
   ds.RxDgError.fetch_add(1, std::memory_order_relaxed);
   std::string line = state.hmacFailures.next(ThrottledReport::nowMs());
   if (!line.empty()) {
      writeLogLine(line);
   }
}

// A client datagram ready to go up, kept until the batch it came in is sent.
struct UpSend {
   EndpointManager::EndpointRef ep;
   uint8_t *buf;
   uint32_t len;
   // For processing it again: where it came from and its label and HMAC fields as received.
   sockaddr_storage src;
   socklen_t srcLen;
   sockaddr_storage local;
   socklen_t localLen;
   uint8_t label[4];
   uint8_t hmac[32];
   // Its send header.
   msghdr msg;
   iovec iov;
   alignas(cmsghdr) uint8_t ctl[kSendControlBytes];
   sockaddr_storage dest;
};

struct UpSends {
   UpSend entries[kRecvBatch];
   int count = 0;
};

void forwardUp(UFwdForwarderContext &ctx, const std::shared_ptr<UFwdForwarderContext> &ctxRef,
               UFwdEndpointDescriptor &ds, uint8_t *buf, uint32_t len, const sockaddr_storage &src,
               socklen_t srcLen, const sockaddr_storage &local, socklen_t localLen,
               DownstreamState &state, UpSends *batch);

// The outcome of one send up, as the per-datagram rules count it; true when it deleted ep.
bool countUpSend(UFwdForwarderContext &ctx, const EndpointManager::EndpointRef &ep, ssize_t sent,
                 uint32_t len, int sendErrno)
{
   if (sent == static_cast<ssize_t>(len)) {
      ep->TxDg.fetch_add(1, std::memory_order_relaxed);
      markActive(*ep);
      return false;
   }
   int err = sent < 0 ? sendErrno : EMSGSIZE;
   if (err == ECONNREFUSED) {
      return false;
   }
   ep->TxDgDropped.fetch_add(1, std::memory_order_relaxed);
   return err != EAGAIN && upEptNetworkError(ep, "DOWN_TO_UP_SEND:", err, ctx);
}

// True when the group's datagrams share destination and control data, as a segmentation send
// needs; iov receives their data.
bool sameShape(const UpSends &batch, const int *group, int n, iovec *iov)
{
   const UpSend &first = batch.entries[group[0]];
   for (int k = 0; k < n; k++) {
      const UpSend &e = batch.entries[group[k]];
      if (e.msg.msg_namelen != first.msg.msg_namelen ||
          memcmp(&e.dest, &first.dest, first.msg.msg_namelen) != 0 ||
          e.msg.msg_controllen != first.msg.msg_controllen ||
          (first.msg.msg_controllen != 0 &&
           memcmp(e.ctl, first.ctl, first.msg.msg_controllen) != 0)) {
         return false;
      }
      iov[k] = e.iov;
   }
   return true;
}

// Sends the batch, one segmentation send or sendmmsg run per endpoint (order within each kept).
// When a send deletes its endpoint, that endpoint's later datagrams are processed again one by
// one, as they would have been had each gone out on its own: they meet the state the deletion
// left.
void flushUp(UFwdForwarderContext &ctx, const std::shared_ptr<UFwdForwarderContext> &ctxRef,
             UFwdEndpointDescriptor &ds, DownstreamState &state, UpSends &batch)
{
   const UdpHeaderLayout &layout = ctx.headerLayout;
   bool done[kRecvBatch] = {};
   for (int first = 0; first < batch.count; first++) {
      if (done[first]) {
         continue;
      }
      const EndpointManager::EndpointRef ep = batch.entries[first].ep;
      int group[kRecvBatch];
      mmsghdr out[kRecvBatch];
      int n = 0;
      for (int j = first; j < batch.count; j++) {
         if (!done[j] && batch.entries[j].ep == ep) {
            done[j] = true;
            group[n] = j;
            out[n] = mmsghdr{batch.entries[j].msg, 0};
            n++;
         }
      }
      iovec iov[kRecvBatch];
      int pos = 0;
      if (n > 1 && sameShape(batch, group, n, iov) &&
          sendSegmented(ep->wrsockfd, batch.entries[first].msg, iov, n, 0)) {
         for (; pos < n; pos++) {
            countUpSend(ctx, ep, batch.entries[group[pos]].len, batch.entries[group[pos]].len, 0);
         }
      } else {
         sendInOrder(ep->wrsockfd, out, n, 0, [&](int k, ssize_t sent, int err) {
            pos = k + 1;
            return countUpSend(ctx, ep, sent, batch.entries[group[k]].len,
                               sent < 0 ? err : EMSGSIZE);
         });
      }
      for (; pos < n; pos++) {
         UpSend &e = batch.entries[group[pos]];
         memcpy(e.buf + layout.labelOffset, e.label, layout.labelSize);
         memcpy(e.buf + layout.hmacOffset, e.hmac, layout.hmacLength);
         e.ep.reset();
         try {
            forwardUp(ctx, ctxRef, ds, e.buf, e.len, e.src, e.srcLen, e.local, e.localLen, state,
                      nullptr);
         } catch (const std::exception &ex) {
            ds.RxDgError.fetch_add(1, std::memory_order_relaxed);
            FERRY_LOG(kLogError, "downstreamEptRecv: datagram dropped: " << ex.what());
         }
      }
   }
   for (int i = 0; i < batch.count; i++) {
      batch.entries[i].ep.reset();
   }
   batch.count = 0;
}

// One client datagram, received into buf, on its way up: sent at once, or added to batch to be
// sent with the others of its receive.
void forwardUp(UFwdForwarderContext &ctx, const std::shared_ptr<UFwdForwarderContext> &ctxRef,
               UFwdEndpointDescriptor &ds, uint8_t *buf, uint32_t len, const sockaddr_storage &src,
               socklen_t srcLen, const sockaddr_storage &local, socklen_t localLen,
               DownstreamState &state, UpSends *batch)
{
   const UdpHeaderLayout &layout = ctx.headerLayout;
   uint32_t label = 0;
   uint16_t payloadOffset = 0;
   if (!layout.parseHeader(buf, len, label, payloadOffset)) {
      ds.RxDgError.fetch_add(1, std::memory_order_relaxed);
      return;
   }
   EndpointManager::EndpointRef ep = ctx.endpointMgr->findEndpointByLabel(label);
   bool isNew = false;
   if (!ep) {
      // Nothing is made for a datagram that the label's key refuses.
      if (ctx.endpointMgr->newEndpointInHmac(label, state.newLabelHmac) &&
          !layout.checkHmac(state.newLabelHmac, payloadOffset, len, buf)) {
         reportHmacFailure(ds, state);
         return;
      }
      ep = makeUpstreamEndpoint(label, ctxRef);
      if (!ep) {
         ds.RxDgError.fetch_add(1, std::memory_order_relaxed);
         return;
      }
      isNew = true;
   }
   FlowDesc &flow = ep->flowDesc;
   // Checked again for a new endpoint: a set command may have changed the key meanwhile.
   if (!layout.checkHmac(flow.down.inHmac, payloadOffset, len, buf)) {
      reportHmacFailure(ds, state);
      if (isNew) {
         ctx.endpointMgr->removeEndpoint(ep);
      }
      return;
   }
   // The return address follows the client only on datagrams the label's key signed: without
   // a key, anyone who names the label could take the flow's answers, so the first source keeps
   // them for the endpoint's life.
   if (isNew || flow.down.inHmac.key.size() != 0) {
      learnAddress(*ep, flow.down.peerAddr, src, srcLen);
      learnAddress(*ep, flow.down.localAddr, local, localLen);
   }

   if (batch == nullptr) {
      layout.writeLabel(flow.up.label, buf);
      layout.writeHmac(payloadOffset, len, buf, flow.up.outHmac);
      iovec data{buf, len};
      ssize_t sent = sendToSide(*ep, flow.up, ep->wrsockfd, &data, 0);
      countUpSend(ctx, ep, sent, len, errno);
      return;
   }
   UpSend &e = batch->entries[batch->count++];
   e.buf = buf;
   e.len = len;
   e.src = src;
   e.srcLen = srcLen;
   e.local = local;
   e.localLen = localLen;
   memcpy(e.label, buf + layout.labelOffset, layout.labelSize);
   memcpy(e.hmac, buf + layout.hmacOffset, layout.hmacLength);
   layout.writeLabel(flow.up.label, buf);
   layout.writeHmac(payloadOffset, len, buf, flow.up.outHmac);
   e.iov = iovec{buf, len};
   {
      std::lock_guard<std::mutex> guard(ep->learnedAddrMutex);
      prepareSendMsg(e.msg, e.ctl, e.dest, &e.iov, flow.up);
   }
   e.ep = std::move(ep);
}

} // namespace

void learnAddress(UFwdEndpointDescriptor &ep, IPAddrInfo &learned, const sockaddr_storage &addr,
                  socklen_t len)
{
   if (learned.sameAddress(&addr, len)) {
      return;
   }
   IPAddrInfo fresh =
       len != 0 ? IPAddrInfo(reinterpret_cast<const sockaddr *>(&addr), len) : IPAddrInfo();
   std::lock_guard<std::mutex> guard(ep.learnedAddrMutex);
   learned = fresh;
}

bool markIdle(UFwdEndpointDescriptor &ep)
{
   return ep.idle.exchange(true, std::memory_order_relaxed);
}

void markActive(UFwdEndpointDescriptor &ep)
{
   ep.idle.store(false, std::memory_order_relaxed);
}

UFwdEndpointDescriptor::SocketDestructor
upstreamSocketDestructor(const std::shared_ptr<UFwdForwarderContext> &ctx)
{
   std::weak_ptr<UFwdForwarderContext> weak = ctx;
   return [weak](int rdsockfd, int wrsockfd) {
      std::shared_ptr<UFwdForwarderContext> live = weak.lock();
      endpointSocketDestructor(rdsockfd, wrsockfd, live ? live->pollCtlFd : -1);
   };
}

bool upEptNetworkError(const std::shared_ptr<UFwdEndpointDescriptor> &ep, const char *prefix,
                       int err, UFwdForwarderContext &ctx)
{
   static ThrottledReport transientErrors;
   static ThrottledReport deletingErrors;
   bool transient = isTransient(err);
   int32_t level = transient ? kLogWarn : kLogError;
   if (!transient) {
      ctx.endpointMgr->removeEndpoint(ep);
   }
   FERRY_LOG_THROTTLED(transient ? transientErrors : deletingErrors, level,
                       prefix << " network error on upstream endpoint of label 0x" << std::hex
                              << ep->label << std::dec << "/" << ep->label << ", errno " << err
                              << " (" << strerror(err) << ")."
                              << (transient ? "" : " Endpoint Deleted"));
   return !transient;
}

void *downstreamEptRecv(void *arg)
{
   std::shared_ptr<UFwdForwarderContext> ctxRef =
       static_cast<UFwdForwarderContext *>(arg)->shared_from_this();
   UFwdForwarderContext &ctx = *ctxRef;
   std::shared_ptr<UFwdEndpointDescriptor> dsRef = std::atomic_load(&ctx.downstreamEndpoint);
   if (!dsRef) {
      return nullptr;
   }
   UFwdEndpointDescriptor &ds = *dsRef;
   DownstreamState state;
   int family = ds.bindAddr.family;
   // Several datagrams per receive call, each in its own buffer; their sends go out together.
   struct Batch {
      uint8_t buf[kRecvBatch][kDatagramBytes];
      iovec iov[kRecvBatch];
      sockaddr_storage src[kRecvBatch];
      alignas(cmsghdr) uint8_t ctl[kRecvBatch][kRecvControlBytes];
      mmsghdr msgs[kRecvBatch];
      UpSends sends;
   };
   auto batch = std::make_unique<Batch>();
   while (!ctx.downstreamStop.load()) {
      for (int i = 0; i < kRecvBatch; i++) {
         batch->iov[i] = iovec{batch->buf[i], kDatagramBytes};
         batch->src[i] = sockaddr_storage{};
         prepareRecvMsg(batch->msgs[i].msg_hdr, &batch->src[i], kRecvNameBytes, batch->ctl[i],
                        kRecvControlBytes, &batch->iov[i], 1);
         batch->msgs[i].msg_len = 0;
      }
      int got = recvmmsg(ds.rdsockfd, batch->msgs, kRecvBatch, MSG_WAITFORONE, nullptr);
      if (ctx.downstreamStop.load()) {
         break;
      }
      if (got < 0) {
         int err = errno;
         if (err != ECONNREFUSED && err != EINTR) {
            static ThrottledReport failed;
            FERRY_LOG_THROTTLED(failed, kLogError,
                                "Forwarder downstream endpoint got error while receiving: "
                                    << "errno = " << err << " (" << strerror(err) << ").");
         }
         continue;
      }
      for (int i = 0; i < got; i++) {
         msghdr &msg = batch->msgs[i].msg_hdr;
         if (msg.msg_flags & MSG_TRUNC) {
            ds.RxDgError.fetch_add(1, std::memory_order_relaxed);
            continue;
         }
         ds.RxDg.fetch_add(1, std::memory_order_relaxed);
         ds.dgramLen = batch->msgs[i].msg_len;
         sockaddr_storage local;
         socklen_t localLen = 0;
         getLocalDestAddr(msg, family, local, localLen);
         try {
            forwardUp(ctx, ctxRef, ds, batch->buf[i], batch->msgs[i].msg_len, batch->src[i],
                      msg.msg_namelen, local, localLen, state, &batch->sends);
         } catch (const std::exception &e) {
            ds.RxDgError.fetch_add(1, std::memory_order_relaxed);
            FERRY_LOG(kLogError, "downstreamEptRecv: datagram dropped: " << e.what());
         }
      }
      flushUp(ctx, ctxRef, ds, state, batch->sends);
   }
   return nullptr;
}
