// Socket back ends for the Klc tests: connected loopback TCP AsyncSockets, a test "Tolm" socket
// kind (an AsyncSocketOps table over a packet socketpair that keeps the byte stream, accepts the
// DSCP option 1001/1 and answers scripted network statistics), a Tolm connector stand-in, and a
// pair of multi-protocol sessions in one process.

#pragma once

#include "asyncSocketBase.h"
#include "asyncsocket.h"
#include "klcSessionEnv.h"
#include "userlock.h"
#include "vlkPoll.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// A connected AsyncSocket with a lock of its own.
struct KlcTestSocket {
   AsyncSocket *asock = nullptr;
   MXUserRecLock *lock = nullptr;
   // Kept beside asock so that tests can set options on the descriptor, write to it or shut it
   // down directly.
   int fd = -1;
};

inline KlcTestSocket KlcAttachSocket(int fd, const char *lockName)
{
   KlcTestSocket s;
   s.fd = fd;
   // The lock has to exist before the attach, because the socket is given it in params as its poll
   // lock.
   s.lock = MXUser_CreateRecLock(lockName, 0);
   AsyncSocketPollParams params{};
   params.lock = s.lock;
   params.pollClass = POLL_CS_MAIN;
   int err = 0;
   s.asock = AsyncSocket_AttachToFd(fd, &params, &err);
   return s;
}

// Two connected loopback TCP descriptors (port 0, 127.0.0.1).
inline bool KlcLoopbackTcpPair(int fds[2])
{
   int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   // Binding to port 0 lets the kernel choose a free port, and getsockname writes that port back
   // into a for the connect below.
   if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
       getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      close(l);
      return false;
   }
   int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   // One thread can connect before it accepts: the kernel completes the handshake into the listen
   // backlog, so this blocking connect does not wait for accept4.
   if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(c);
      close(l);
      return false;
   }
   int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
   close(l);
   // Slot 0 is the accepted end and slot 1 the connecting end.
   fds[0] = s;
   fds[1] = c;
   return s >= 0;
}

// The statistics record a Tolm socket answers: five 32-bit words and the packet loss.
struct KlcTolmStats {
   uint32_t words[5];
   double packetLoss;
};

/*
 * The test Tolm kind. The packet socketpair keeps message boundaries and order; sends are cut
 * into packets of kPacket bytes and the receiver joins them back into the stream. Completions run
 * from the poll loop, never inside AsyncSocket_Send.
 */
class KlcTestTolm {
 public:
   // Both the largest packet flush sends and the size of the buffer readable receives into. The
   // two must agree, since a packet socket discards whatever part of a packet does not fit the
   // buffer.
   static constexpr int kPacket = 16384;

   struct Socket {
      // of() casts an AsyncSocket pointer straight to a Socket pointer, which holds only while
      // base sits at offset 0.
      AsyncSocket base; // first
      int fd = -1;
      MXUserRecLock *lock = nullptr;
      // Bytes taken off the descriptor but not yet asked for; inboxPos marks how many of them were
      // delivered. If a 16384-byte packet meets a 4-byte receive, inboxPos becomes 4 and 16380
      // bytes stay for later receives.
      std::vector<uint8_t> inbox;
      size_t inboxPos = 0;
      // One queued send. The buffer is not copied, so it must stay valid until cb runs; sent
      // counts the bytes already handed to the descriptor.
      struct Out {
         void *buf;
         int len;
         int sent;
         AsyncSocketSendCb cb;
         void *cd;
      };
      // Sends not yet fully written, oldest first; only the front one can be partly written. flush
      // moves each finished entry to done, where it waits for its callback.
      std::deque<Out> out;
      std::deque<Out> done;
      bool readArmed = false;
      bool writeArmed = false;
      bool doneArmed = false;
      int dscp = -1;
      bool lowLatency = false;
      bool statsFail = false;
      KlcTolmStats stats{{0, 0, 0, 0, 0}, 0};
   };

   // Two connected sockets, each with its own lock.
   static void pair(Socket **a, Socket **b)
   {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
      *a = make(sv[0]);
      *b = make(sv[1]);
   }
   static AsyncSocket *asock(Socket *s) { return &s->base; }
   static Socket *of(AsyncSocket *a) { return reinterpret_cast<Socket *>(a); }
   static std::mutex &statsMutex()
   {
      // One mutex serves all test sockets. It guards stats and statsFail separately from the
      // socket lock, so a test can change the figures without holding that lock.
      static std::mutex m;
      return m;
   }
   static void setStats(Socket *s, const KlcTolmStats &stats, bool fail = false)
   {
      std::lock_guard<std::mutex> guard(statsMutex());
      s->stats = stats;
      s->statsFail = fail;
   }
   // Frees the locks of the sockets destroyed so far (no socket or caller holds them any more).
   static void freeRetiredLocks()
   {
      for (MXUserRecLock *lock : retiredLocks()) {
         MXUser_DestroyRecLock(lock);
      }
      retiredLocks().clear();
   }
   // Cuts the connection under the sockets (both ends see the peer go).
   static void cut(Socket *s) { shutdown(s->fd, SHUT_RDWR); }

 private:
   static std::vector<MXUserRecLock *> &retiredLocks()
   {
      static std::vector<MXUserRecLock *> locks;
      return locks;
   }
   static Socket *make(int fd)
   {
      auto *s = new Socket();
      s->fd = fd;
      s->lock = MXUser_CreateRecLock("klcTestTolm", 0);
      AsyncSocketPollParams params{};
      params.lock = s->lock;
      params.pollClass = POLL_CS_MAIN;
      AsyncSocketInitSocket(&s->base, &params, &ops());
      // The socketpair is connected from birth, so no connect step sets this state. send, readable
      // and writable do nothing useful in any other state.
      s->base.state = ASOCKSTATE_CONNECTED;
      return s;
   }

   static const AsyncSocketOps &ops()
   {
      static const AsyncSocketOps table = [] {
         AsyncSocketOps t{};
         t.getState = [](AsyncSocket *a) { return a->state; };
         t.setOption = setOption;
         t.getOption = getOption;
         t.getFd = [](AsyncSocket *a) { return of(a)->fd; };
         t.getINETIPStr = [](AsyncSocket *, int family, char **out) {
            if (family != AF_INET && family != 0) {
               return ASOCKERR_INVALID;
            }
            *out = strdup("127.0.0.1");
            return ASOCKERR_SUCCESS;
         };
         t.setCloseOptions = [](AsyncSocket *, int, AsyncSocketCloseCb) {
            return ASOCKERR_SUCCESS;
         };
         t.recv = recv;
         t.send = send;
         t.getNetworkStats = [](AsyncSocket *a, void *out) {
            std::lock_guard<std::mutex> guard(statsMutex());
            // Checked under the same lock as the copy, so a caller gets either the scripted
            // failure or one whole record, never a mix of two setStats calls.
            if (of(a)->statsFail) {
               return ASOCKERR_GENERIC;
            }
            // The caller's buffer must hold the whole struct, padding included: with an 8-byte
            // aligned double that is 20 bytes of words, 4 of padding and 8 of loss, 32 in all.
            memcpy(out, &of(a)->stats, sizeof(KlcTolmStats));
            return ASOCKERR_SUCCESS;
         };
         t.close = closeOp;
         // Bytes already in the inbox are kept when a receive is cancelled and go to the next one.
         t.cancelRecv = [](AsyncSocket *a, int *partial, void **buf, void **fn, bool) {
            AsyncSocketCancelRecv(a, partial, buf, fn);
            disarmRead(of(a));
            return ASOCKERR_SUCCESS;
         };
         t.destroy = [](AsyncSocket *a) {
            // The lock is the socket's poll lock, which a caller may still hold while the
            // socket goes (as with the caller-owned locks of real sockets): freed later.
            Socket *s = of(a);
            retiredLocks().push_back(s->lock);
            delete s;
         };
         return t;
      }();
      return table;
   }

   static int setOption(AsyncSocket *a, int layer, int opt, const void *value, int len)
   {
      if (layer != ASYNC_SOCKET_OPTS_LAYER_BASE) {
         return ASOCKERR_INVALID;
      }
      if (opt == ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE && len == 1) {
         of(a)->lowLatency = *static_cast<const uint8_t *>(value) != 0;
         return ASOCKERR_SUCCESS;
      }
      // The value is kept as four raw bytes for getOption to return; it is not applied to the
      // descriptor. Until it is set, getOption reports -1.
      if (opt == 1 && len == 4) {
         memcpy(&of(a)->dscp, value, 4);
         return ASOCKERR_SUCCESS;
      }
      return ASOCKERR_INVALID;
   }
   static int getOption(AsyncSocket *a, int layer, int opt, void *value, int *len)
   {
      // len is the buffer's capacity on entry and the size written on return, so anything below 4
      // is refused before the copy.
      if (layer != ASYNC_SOCKET_OPTS_LAYER_BASE || opt != 1 || *len < 4) {
         return ASOCKERR_INVALID;
      }
      memcpy(value, &of(a)->dscp, 4);
      *len = 4;
      return ASOCKERR_SUCCESS;
   }

   static void armRead(Socket *s)
   {
      // The flag keeps a second receive from registering the periodic callback twice.
      if (!s->readArmed) {
         s->readArmed = true;
         Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, readable, s, POLL_DEVICE,
                       s->fd, s->lock);
      }
   }
   static void disarmRead(Socket *s)
   {
      if (s->readArmed) {
         s->readArmed = false;
         // The flags, function and client data repeat those of armRead, so that the removal finds
         // that registration.
         Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, readable, s,
                             POLL_DEVICE);
      }
   }

   static int recv(AsyncSocket *a, void *buf, int len, bool partial, AsyncSocketRecvCb fn, void *cd)
   {
      int err = AsyncSocketSetRecvBuf(a, buf, len, partial, fn, cd);
      if (err != ASOCKERR_SUCCESS) {
         return err;
      }
      Socket *s = of(a);
      armRead(s);
      // The descriptor may already be drained, in which case the device callback would not fire
      // for these bytes.
      if (s->inboxPos < s->inbox.size()) {
         // Bytes already read wait for this receive: deliver from the loop.
         Poll_Callback(POLL_CS_MAIN, 0, readable, s, POLL_REALTIME, 0, s->lock);
      }
      return ASOCKERR_SUCCESS;
   }

   // Delivers waiting bytes; false when the socket went away in a callback.
   static bool deliver(Socket *s)
   {
      AsyncSocket *a = &s->base;
      while (a->recvBuf != nullptr && s->inboxPos < s->inbox.size()) {
         // Copies no more than the receive still lacks: with 100 bytes waiting and 60 of 64
         // already filled, n is 4 and 96 bytes stay in the inbox.
         size_t n = std::min<size_t>(s->inbox.size() - s->inboxPos,
                                     static_cast<size_t>(a->recvLen - a->recvPos));
         memcpy(static_cast<uint8_t *>(a->recvBuf) + a->recvPos, s->inbox.data() + s->inboxPos, n);
         a->recvPos += static_cast<int>(n);
         s->inboxPos += n;
         int error = 0;
         if (AsyncSocketCheckAndDispatchRecv(a, &error)) {
            return error != ASOCKERR_CLOSED;
         }
      }
      // The storage is reset only once everything is consumed; until then inboxPos skips the
      // delivered front without moving bytes.
      if (s->inboxPos == s->inbox.size()) {
         s->inbox.clear();
         s->inboxPos = 0;
      }
      return true;
   }

   static void readable(void *cd)
   {
      Socket *s = static_cast<Socket *>(cd);
      AsyncSocket *a = &s->base;
      AsyncSocketLock(a);
      if (a->state == ASOCKSTATE_CONNECTED) {
         bool eof = false;
         uint8_t packet[kPacket];
         // Drains every waiting packet, whatever the size of the current receive; the surplus
         // stays in the inbox.
         for (;;) {
            ssize_t n = ::recv(s->fd, packet, sizeof packet, MSG_DONTWAIT);
            if (n > 0) {
               s->inbox.insert(s->inbox.end(), packet, packet + n);
               continue;
            }
            // A zero read is the peer's end of stream, and errors other than "nothing now" or an
            // interrupted call count as a lost connection too.
            eof = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            break;
         }
         // Delivery comes before the end of stream is handled, so data the peer sent before
         // leaving still reaches the receiver.
         bool alive = deliver(s);
         // With no receive pending the periodic callback has nobody to serve; the next recv arms
         // it again.
         if (alive && a->recvBuf == nullptr) {
            disarmRead(s);
         }
         // The state is tested again because a receive callback run by deliver may have closed the
         // socket.
         if (alive && eof && a->state == ASOCKSTATE_CONNECTED) {
            // An ended stream stays readable, so the callback is removed before the error is
            // reported to keep it from firing again.
            disarmRead(s);
            AsyncSocketHandleError(a, ASOCKERR_REMOTEDISCONNECT);
         }
      }
      AsyncSocketUnlock(a);
   }

   static void flush(Socket *s)
   {
      while (!s->out.empty()) {
         Socket::Out &o = s->out.front();
         while (o.sent < o.len) {
            // A 40000-byte send leaves as packets of 16384, 16384 and 7232 bytes.
            int n = std::min(kPacket, o.len - o.sent);
            ssize_t w = ::send(s->fd, static_cast<uint8_t *>(o.buf) + o.sent, n,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0) {
               // The socket buffer is full: the entry stays at the front with its progress in
               // sent, and a one-shot write callback resumes from there.
               if (errno == EAGAIN || errno == EWOULDBLOCK) {
                  if (!s->writeArmed) {
                     s->writeArmed = true;
                     Poll_Callback(POLL_CS_MAIN, POLL_FLAG_WRITE, writable, s, POLL_DEVICE, s->fd,
                                   s->lock);
                  }
                  return;
               }
               AsyncSocketHandleError(&s->base, ASOCKERR_GENERIC);
               return;
            }
            o.sent += static_cast<int>(w);
         }
         // Copied before the pop, because o refers to the front element that pop_front destroys.
         s->done.push_back(o);
         s->out.pop_front();
      }
      armDone(s);
   }
   static void armDone(Socket *s)
   {
      // One pending callback covers any number of finished sends, as completions takes the whole
      // queue.
      if (!s->done.empty() && !s->doneArmed) {
         s->doneArmed = true;
         Poll_Callback(POLL_CS_MAIN, 0, completions, s, POLL_REALTIME, 0, s->lock);
      }
   }
   static void writable(void *cd)
   {
      Socket *s = static_cast<Socket *>(cd);
      AsyncSocketLock(&s->base);
      // The write callback is one-shot and has now been used up; clearing the flag first lets
      // flush register another if the socket fills again.
      s->writeArmed = false;
      if (s->base.state == ASOCKSTATE_CONNECTED) {
         flush(s);
      }
      AsyncSocketUnlock(&s->base);
   }
   static void completions(void *cd)
   {
      Socket *s = static_cast<Socket *>(cd);
      AsyncSocketLock(&s->base);
      // Cleared before the callbacks run, so a send made from one of them can schedule its own
      // completion.
      s->doneArmed = false;
      std::deque<Socket::Out> done;
      // Callbacks may send or close, which changes s->done. Working from a private copy keeps the
      // iteration valid, and a close in the middle cannot complete these entries a second time.
      done.swap(s->done);
      for (Socket::Out &o : done) {
         o.cb(o.buf, o.sent, &s->base, o.cd);
      }
      AsyncSocketUnlock(&s->base);
   }
   static int send(AsyncSocket *a, void *buf, int len, AsyncSocketSendCb cb, void *cd)
   {
      if (a->state != ASOCKSTATE_CONNECTED || buf == nullptr || len <= 0 || cb == nullptr) {
         return ASOCKERR_NOTCONNECTED;
      }
      Socket *s = of(a);
      s->out.push_back({buf, len, 0, cb, cd});
      flush(s);
      return ASOCKERR_SUCCESS;
   }
   static int closeOp(AsyncSocket *a)
   {
      Socket *s = of(a);
      if (a->state == ASOCKSTATE_CLOSED) {
         return ASOCKERR_SUCCESS;
      }
      // Set before any callback runs: a send from a callback is then refused, and a nested close
      // returns at once.
      a->state = ASOCKSTATE_CLOSED;
      disarmRead(s);
      if (s->writeArmed) {
         Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_WRITE, writable, s, POLL_DEVICE);
         s->writeArmed = false;
      }
      if (s->doneArmed) {
         Poll_CallbackRemove(POLL_CS_MAIN, 0, completions, s, POLL_REALTIME);
         s->doneArmed = false;
      }
      // Removes the one-shot delivery that recv may have queued. No flag tracks it, so the removal
      // is tried every time; left behind, it would run with a stale socket pointer.
      Poll_CallbackRemove(POLL_CS_MAIN, 0, readable, s, POLL_REALTIME);
      ::close(s->fd);
      s->fd = -1;
      // Unfinished sends are given back too, in the order they were made: those in done first,
      // then out. A 40000-byte send stopped after two packets reports 32768.
      std::deque<Socket::Out> back;
      back.swap(s->done);
      for (Socket::Out &o : s->out) {
         back.push_back(o);
      }
      s->out.clear();
      for (Socket::Out &o : back) {
         o.cb(o.buf, o.sent, a, o.cd);
      }
      // Comes last because the callbacks above are still passed this socket.
      AsyncSocketTeardownSocket(a);
      return ASOCKERR_SUCCESS;
   }
};
