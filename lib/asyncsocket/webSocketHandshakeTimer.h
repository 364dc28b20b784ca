/*
 * The time limit of a server-side handshake: from accept (or the start of an in-place upgrade)
 * until the upgrade request has been read, so that connections that stay silent or trickle cannot
 * hold descriptors for long. The limit is the setting "webSocket.handshakeTimeoutSec" (default
 * 30 s; 0 or less: none).
 */
#pragma once

#include "asyncsocket.h"
#include "vlkPoll.h"

/*
 * A one-shot timer on the poll loop of a socket's poll parameters. Its owner stops it (or lets
 * the destructor do so) before the callback's data goes away; the callback runs under the poll
 * parameters' lock when they have one.
 */
class WebSocketHandshakeTimer {
 public:
   WebSocketHandshakeTimer() = default;
   WebSocketHandshakeTimer(const WebSocketHandshakeTimer &) = delete;
   WebSocketHandshakeTimer &operator=(const WebSocketHandshakeTimer &) = delete;
   ~WebSocketHandshakeTimer() { stop(); }

   /* The limit in seconds from the setting. */
   static int limitSec();

   /* Arms fn(clientData) after limitSec() seconds; nothing when the limit is off or poll fails. */
   void start(const AsyncSocketPollParams &pollParams, PollerFunction fn, void *clientData);
   /* Disarms it; nothing when it is not armed (or has fired). */
   void stop();

 private:
   static void fire(void *self);

   bool armed_ = false;
   AsyncSocketPollParams pollParams_{};
   PollerFunction fn_ = nullptr;
   void *clientData_ = nullptr;
};
