// A channel plug-in for the loader tests, built three ways: KLC_TEST_LISTEN creates and
// activates a listener through its interface table; KLC_TEST_NOSTOP lacks KLC_Stop;
// KLC_TEST_FAIL reports a failed start. Each reports to the test program's klcTestPluginReport.

#include "klcIntf.h"

#include <chrono>
#include <string>
#include <thread>

extern "C" void klcTestPluginReport(const char *what);

namespace {

#ifdef KLC_TEST_LISTEN
// Filled in KLC_Start and used again in KLC_Stop, so it has to outlive the start call. Its address
// also serves as the plug-in's context.
KlcIntf gIntf;
// Starts null, so KLC_Stop skips the close when KLC_Start never got as far as creating a listener.
KlcListenerHandle gListener = nullptr;

void onConnect(const char *, KlcListenerHandle, KlcSessionHandle, uint32_t, uint32_t sid, void *)
{
   klcTestPluginReport(("connect " + std::to_string(sid)).c_str());
}
void onClose(KlcListenerHandle, void *)
{
   klcTestPluginReport("listener closed");
}
#endif

} // namespace

extern "C" __attribute__((visibility("default"))) uint32_t
KLC_Start(const KlcIntfVersion *version, KlcGetIntfFn getIntf, void *, void **context)
{
   // For version 2.0 with a getter this reads "start 2.0 intf"; with a null getter it reads "start
   // 2.0 none".
   std::string what = "start " + std::to_string(version->major) + "." +
                      std::to_string(version->minor) + (getIntf != nullptr ? " intf" : " none");
   klcTestPluginReport(what.c_str());
#ifdef KLC_TEST_LISTEN
   *context = &gIntf;
   if (getIntf != nullptr) {
      // The size is set before the call, so getIntf receives a table that already states its
      // length.
      gIntf.size = sizeof gIntf;
      const KlcIntfVersion v2 = {2, 0};
      static const KlcListenerEvents events = {onConnect, nullptr, onClose, nullptr};
      // The order matters: CreateListener is a pointer in the table and can only be called once
      // getIntf has returned 0.
      if (getIntf(&v2, &gIntf) == 0 &&
          gIntf.CreateListener.full(5, "plugchan", &events, nullptr, &gListener) == 0) {
         gIntf.ActivateListener(gListener);
      }
   }
   // Holds the start open for 50 ms after activation, so whatever the host does without waiting
   // for KLC_Start to return is reported before "start-end".
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   klcTestPluginReport("start-end");
   return 0;
#elif defined(KLC_TEST_FAIL)
   (void)context;
   return 7;
#else
   (void)context;
   return 0;
#endif
}

#ifndef KLC_TEST_NOSTOP
extern "C" __attribute__((visibility("default"))) void KLC_Stop(void *, void *context)
{
#ifdef KLC_TEST_LISTEN
   // Shows whether the host hands back the pointer that KLC_Start stored in *context.
   klcTestPluginReport(context == &gIntf ? "stop ctx" : "stop no ctx");
   if (gListener != nullptr) {
      gIntf.CloseListener(gListener);
   }
#else
   (void)context;
   klcTestPluginReport("stop");
#endif
}
#endif
