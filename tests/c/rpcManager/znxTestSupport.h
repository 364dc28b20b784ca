// Helpers of the RPC manager's tests: the fake service library installed at the manager's fixed
// path inside a private mount namespace, and scripts that drive the fake through
// a connection's callbacks as the real service would.
#pragma once

#include "RPCManager.h"
#include "RPCPluginInstance.h"
#include "eventually.h"
#include "fakeZnxControl.h"
#include "fakeZnxInstall.h"
#include "rpcLogSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

// The same with the fake at the fixed path first (before the logger's thread starts).
class FakeServiceEnvironment : public LogEnvironment {
 public:
   void SetUp() override
   {
      std::string why;
      ASSERT_TRUE(InstallFakeService(&why)) << why;
      LogEnvironment::SetUp();
   }
};

// The calls the fake recorded since its last reset.
inline std::string FakeCalls()
{
   std::string text(FakeZnx_Calls(nullptr, 0) + 1, '\0');
   FakeZnx_Calls(&text[0], text.size());
   text.resize(text.size() - 1);
   return text;
}

// The service's side of a server connection once the manager registered its channel sink: the
// connection and the channel connected, then each channel object connected as soon as the
// manager created it. False when the manager did not get so far.
inline bool ConnectAsService(const char *control, const char *data)
{
   if (!Eventually([] { return FakeZnx_CallCount("RegisterChannelNotifySink") > 0; })) {
      return false;
   }
   FakeZnx_PostConnectionState(ZNX_STATE_CONNECTED, ZNX_STATE_CONNECTED);
   FakeZnx_PostChannelState(ZNX_STATE_CONNECTED, ZNX_STATE_CONNECTED);
   if (!Eventually([] { return FakeZnx_CallCount("CreateObject") >= 1; })) {
      return false;
   }
   FakeZnx_SetObjectState(control, ZNX_OBJECT_CONNECTED);
   if (!Eventually([] { return FakeZnx_CallCount("CreateObject") >= 2; })) {
      return false;
   }
   FakeZnx_SetObjectState(data, ZNX_OBJECT_CONNECTED);
   FakeZnx_Flush();
   return true;
}

// The service's side of a client connection whose sink is registered on a connected channel
// (the manager then asked to connect at once): the channel connected, the peer's objects
// created, each connected as soon as the manager made its own. The data object reports the
// options set for "GetObjectOptions" (0x30 unless scripted otherwise).
inline void ConnectAsPeer(const char *control, const char *data)
{
   FakeZnx_PostChannelState(ZNX_STATE_CONNECTED, ZNX_STATE_CONNECTED);
   FakeZnx_PostPeerObject(control);
   FakeZnx_PostPeerObject(data);
   FakeZnx_Flush();
   FakeZnx_SetObjectState(control, ZNX_OBJECT_CONNECTED);
   FakeZnx_SetObjectState(data, ZNX_OBJECT_CONNECTED);
   FakeZnx_Flush();
}
