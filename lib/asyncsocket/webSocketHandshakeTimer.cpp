/*
 * The server handshake's time limit.
 */

#include "webSocketHandshakeTimer.h"

#include "config.h"

namespace {

constexpr int32_t kDefaultLimitSec = 30;
constexpr int64_t kMicrosPerSec = 1000 * 1000;

} // namespace

int WebSocketHandshakeTimer::limitSec()
{
   return Config_GetLong(kDefaultLimitSec, "webSocket.handshakeTimeoutSec");
}

void WebSocketHandshakeTimer::start(const AsyncSocketPollParams &pollParams, PollerFunction fn,
                                    void *clientData)
{
   // Stopping first keeps a restart from leaving a second callback registered, and it has to run
   // while pollParams_ still holds the values of the earlier registration.
   stop();
   int sec = limitSec();
   if (sec <= 0) {
      return;
   }
   pollParams_ = pollParams;
   fn_ = fn;
   clientData_ = clientData;
   // The product is 64-bit: 30 s becomes 30,000,000 microseconds.
   armed_ = Poll_Callback(pollParams_.pollClass, static_cast<int>(pollParams_.flags), fire, this,
                          POLL_REALTIME, sec * kMicrosPerSec, pollParams_.lock) == POLL_STATUS_OK;
}

void WebSocketHandshakeTimer::stop()
{
   if (armed_) {
      Poll_CallbackRemove(pollParams_.pollClass, static_cast<int>(pollParams_.flags), fire, this,
                          POLL_REALTIME);
      armed_ = false;
   }
}

void WebSocketHandshakeTimer::fire(void *self)
{
   auto *timer = static_cast<WebSocketHandshakeTimer *>(self);
   // Cleared before the call because the one-shot callback is already used up. fn_ may destroy the
   // timer's owner, so the timer is not touched afterwards.
   timer->armed_ = false;
   timer->fn_(timer->clientData_);
}
