// The owner of one client WebSocket in the client tests: sends each size and expects it back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asyncsocket.h"
#include "webSocket.h"
#include "wsPeer.h"

namespace wspeer {

/* Sends each size and expects it back; closes after the last one or at the first error. */
struct ClientOwner {
   std::vector<size_t> sizes;
   size_t next = 0;
   std::vector<uint8_t> out, in;
   bool connected = false;
   bool finished = false;
   int error = 0;
   int httpStatus = 0;
   std::string protocol;

   static void onError(int err, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<ClientOwner *>(cd);
      o->error = err;
      o->httpStatus = AsyncSocket_GetWebSocketError(asock);
      o->finished = true;
      AsyncSocket_Close(asock);
   }

   void step(AsyncSocket *asock)
   {
      if (next == sizes.size()) {
         finished = true;
         AsyncSocket_Close(asock);
         return;
      }
      out = pattern(sizes[next]);
      in.assign(out.size(), 0);
      AsyncSocket_Send(asock, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
      AsyncSocket_Recv(asock, in.data(), static_cast<int>(in.size()), onRecv, this);
   }

   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<ClientOwner *>(cd);
      o->connected = true;
      o->protocol = AsyncSocket_GetWebSocketProtocol(asock);
      o->step(asock);
   }

   static void onRecv(void *, int, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<ClientOwner *>(cd);
      EXPECT_EQ(o->in, o->out) << o->sizes[o->next];
      o->next++;
      o->step(asock);
   }
};

} // namespace wspeer
