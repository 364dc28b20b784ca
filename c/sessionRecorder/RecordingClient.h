// What the recorder service and the session registry need of one recording: a display client of
// a session's display server that turns its screens into MP4 records for the host. Always owned
// through shared references; VncRecorderClient is the real one.
#pragma once

#include "flarnClient.h"
#include "sessionRecorder.h"

#include <cstdint>
#include <string>

// Called by a client that failed, with its vAuth and the host's error callback and userData.
using RecordingErrorNotifier = void (*)(const std::string &vAuth, SessionRecorderErrorCb errorCb,
                                        SessionRecorderErrorType type, void *userData);

class RecordingClient {
 public:
   virtual ~RecordingClient() = default;

   // Stores the recording's identity and the host's callbacks and starts the record worker;
   // false when the worker cannot start.
   virtual bool Init(uint32_t version, int32_t sessionId, const std::string &host,
                     const std::string &port, const std::string &vAuth, bool useTls,
                     SessionRecorderDataCb dataCb, SessionRecorderErrorCb errorCb, void *userData,
                     RecordingErrorNotifier notifier) = 0;
   // Connects to the display server with the connection callbacks given; true once the display
   // channel is open.
   virtual bool Connect(const FlarnSocketClientConnectionCallbacks &callbacks) = 0;
   // Delivers the MP4 header of every open stream again.
   virtual void GetMP4Header() = 0;
   // Closes the connection and waits for all its callbacks; false when the close failed.
   virtual bool Cleanup() = 0;
   virtual const std::string &GetVAuth() const = 0;

   // The connection's events, through the registry's callbacks.
   virtual bool OnFlarnSocketConnected(const FlarnSocketClientParams &params) = 0;
   virtual void OnFlarnSocketClosed(bool isError, ZNXConnectionResult reason) = 0;
};
