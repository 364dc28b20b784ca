// A recording client that records what the service and the registry ask of it, for the tests of
// the control plane; its answers are set by the test.
#pragma once

#include "RecordingClient.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class FakeRecordingClient : public RecordingClient {
 public:
   struct InitArgs {
      uint32_t version = 0;
      int32_t sessionId = 0;
      std::string host;
      std::string port;
      bool useTls = false;
      SessionRecorderDataCb dataCb = nullptr;
      SessionRecorderErrorCb errorCb = nullptr;
      void *userData = nullptr;
      RecordingErrorNotifier notifier = nullptr;
   };

   explicit FakeRecordingClient(std::string vAuth = "") : vAuth_(std::move(vAuth)) {}

   bool Init(uint32_t version, int32_t sessionId, const std::string &host, const std::string &port,
             const std::string &vAuth, bool useTls, SessionRecorderDataCb dataCb,
             SessionRecorderErrorCb errorCb, void *userData,
             RecordingErrorNotifier notifier) override
   {
      std::lock_guard<std::mutex> hold(lock_);
      init_ = {version, sessionId, host, port, useTls, dataCb, errorCb, userData, notifier};
      vAuth_ = vAuth;
      inits++;
      return initResult;
   }
   bool Connect(const FlarnSocketClientConnectionCallbacks &callbacks) override
   {
      std::lock_guard<std::mutex> hold(lock_);
      callbacks_ = callbacks;
      connects++;
      return connectResult;
   }
   void GetMP4Header() override { headers++; }
   bool Cleanup() override
   {
      cleanups++;
      return cleanupResult;
   }
   const std::string &GetVAuth() const override { return vAuth_; }
   bool OnFlarnSocketConnected(const FlarnSocketClientParams &) override
   {
      connected++;
      return true;
   }
   void OnFlarnSocketClosed(bool isError, ZNXConnectionResult reason) override
   {
      closed++;
      lastCloseError = isError;
      lastCloseReason = reason;
   }

   InitArgs init()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return init_;
   }
   FlarnSocketClientConnectionCallbacks callbacks()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return callbacks_;
   }

   std::atomic<bool> initResult{true};
   std::atomic<bool> connectResult{true};
   std::atomic<bool> cleanupResult{true};
   std::atomic<int> inits{0};
   std::atomic<int> connects{0};
   std::atomic<int> headers{0};
   std::atomic<int> cleanups{0};
   std::atomic<int> connected{0};
   std::atomic<int> closed{0};
   std::atomic<bool> lastCloseError{false};
   std::atomic<int> lastCloseReason{0};

 private:
   std::mutex lock_;
   std::string vAuth_;
   InitArgs init_;
   FlarnSocketClientConnectionCallbacks callbacks_ = {};
};
