// Helpers of the WebSocket server tests: an owner that echoes what its connection receives, a
// poll pump bounded by a child peer's exit, and a capture of the log lines.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "asyncsocket.h"
#include "log.h"
#include "logOutputs.h"
#include "vlkPoll.h"
#include "wsPeer.h"

namespace wsserver {

/* The owner of a listener: echoes each expected size back as one send, then awaits the close. */
struct EchoOwner {
   std::vector<size_t> sizes;
   size_t next = 0;
   std::vector<uint8_t> buf;
   AsyncSocket *conn = nullptr;
   int connects = 0;
   std::string protocol;
   std::string uri;
   uint16_t closeStatus = 0;
   int lastError = 0;
   int errors = 0;
   bool done = false;

   static void onError(int err, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<EchoOwner *>(cd);
      o->errors++;
      if (asock == o->conn) {
         o->lastError = err;
         o->closeStatus = AsyncSocket_GetWebSocketCloseStatus(asock);
         o->conn = nullptr;
         o->done = true;
      }
      AsyncSocket_Close(asock);
   }

   void armNext(AsyncSocket *asock)
   {
      if (next < sizes.size()) {
         buf.assign(sizes[next], 0);
         EXPECT_EQ(AsyncSocket_Recv(asock, buf.data(), static_cast<int>(buf.size()), onRecv, this),
                   ASOCKERR_SUCCESS);
      } else {
         /* Wait for the close frame. */
         buf.assign(1, 0);
         AsyncSocket_Recv(asock, buf.data(), 1, onRecv, this);
      }
   }

   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<EchoOwner *>(cd);
      o->conn = asock;
      o->connects++;
      AsyncSocket_SetErrorFn(asock, onError, o);
      /* The close frame answering the peer's goes out before the connection ends. */
      AsyncSocket_SetCloseOptions(asock, 1000, nullptr);
      o->protocol = AsyncSocket_GetWebSocketProtocol(asock);
      o->uri = AsyncSocket_GetWebSocketURI(asock);
      o->armNext(asock);
   }

   static void onRecv(void *data, int len, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<EchoOwner *>(cd);
      auto *copy = new std::vector<uint8_t>(static_cast<uint8_t *>(data),
                                            static_cast<uint8_t *>(data) + len);
      AsyncSocket_Send(
          asock, copy->data(), len,
          [](void *, int, AsyncSocket *, void *c) {
             delete static_cast<std::vector<uint8_t> *>(c);
          },
          copy);
      o->next++;
      o->armNext(asock);
   }
};

/* Runs the poll loop until the child exits (bounded); its exit status. */
inline int pumpUntilExit(wspeer::Child &child)
{
   for (int i = 0; i < 3000 && !child.exited(); i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
   }
   return child.stop(2000);
}

/* Runs the poll loop until done() or maxMs; done()'s last answer. */
template <typename Done> bool loopUntil(Done done, int maxMs = 10000)
{
   for (int waited = 0; !done(); waited += 10) {
      if (waited >= maxMs) {
         return false;
      }
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
   }
   return true;
}

/*
 * Owns a plain TCP connection: reads one line, answers "OK\n" and upgrades the socket in place:
 * without TLS at once, the answer possibly still queued; with TLS (useTls) once the answer is
 * out, since queued sends would go out encrypted. Errors are noted and close.
 */
struct PlainThenUpgrade {
   EchoOwner *echo = nullptr;
   const char *const *protocols = kBinaryOnly;
   bool useTls = false;
   AsyncSocket *ws = nullptr;
   char line[6] = {};
   char ok[3] = {'O', 'K', '\n'};
   int upgradeErr = -1;
   std::vector<int> errors;

   static constexpr const char *kBinaryOnly[] = {"binary", nullptr};

   static void onAccept(AsyncSocket *asock, void *cd)
   {
      auto *p = static_cast<PlainThenUpgrade *>(cd);
      AsyncSocket_SetErrorFn(asock, onError, p);
      EXPECT_EQ(AsyncSocket_Recv(asock, p->line, sizeof p->line, onLine, p), ASOCKERR_SUCCESS);
   }
   static void onError(int err, AsyncSocket *asock, void *cd)
   {
      static_cast<PlainThenUpgrade *>(cd)->errors.push_back(err);
      AsyncSocket_Close(asock);
   }
   static void onLine(void *, int, AsyncSocket *asock, void *cd)
   {
      auto *p = static_cast<PlainThenUpgrade *>(cd);
      AsyncSocket_CancelRecv(asock, nullptr, nullptr, nullptr);
      AsyncSocket_Send(asock, p->ok, sizeof p->ok, p->useTls ? onAnswered : nullptr, p);
      if (!p->useTls) {
         p->upgrade(asock);
      }
   }
   static void onAnswered(void *, int, AsyncSocket *asock, void *cd)
   {
      static_cast<PlainThenUpgrade *>(cd)->upgrade(asock);
   }
   void upgrade(AsyncSocket *asock)
   {
      ws = AsyncSocket_UpgradeToWebSocket(asock, protocols, EchoOwner::onConnect, echo, useTls,
                                          nullptr, nullptr, &upgradeErr);
   }
};

/* Every log line written while it exists (one per test process). */
class LogCapture {
 public:
   LogCapture()
   {
      instance() = this;
      output_ = Log_NewCustomOutput("capture", onLine, VLK_LOG_DEBUG);
      EXPECT_TRUE(Log_AddOutput(output_));
   }
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;
   ~LogCapture()
   {
      Log_Exit();
      instance() = nullptr;
   }

   /* How many captured lines contain text. */
   int count(const std::string &text)
   {
      std::lock_guard<std::mutex> hold(lock_);
      int n = 0;
      for (const std::string &l : lines_) {
         n += l.find(text) != std::string::npos;
      }
      return n;
   }

 private:
   static LogCapture *&instance()
   {
      static LogCapture *self = nullptr;
      return self;
   }
   static void onLine(int32_t, const char *line)
   {
      LogCapture *self = instance();
      if (self != nullptr) {
         std::lock_guard<std::mutex> hold(self->lock_);
         self->lines_.emplace_back(line);
      }
   }

   LogOutput *output_ = nullptr;
   std::mutex lock_;
   std::vector<std::string> lines_;
};

} // namespace wsserver
