// Points the TLS layer's machine paths (the certificate, its key, the trust stores) at an empty
// scratch directory and starts the layer there, so a recording client made by a test or a fuzz
// target reads nothing of the real /etc. Once per process, before the first client.
#pragma once

#include "scratchDir.h"
#include "sslInt.h"
#include "sslState.h"

inline void UseScratchSslRoot()
{
   static ScratchDir root;
   static const bool started = [] {
      SSLSetSystemRoot(root.path().c_str());
      SSL_Init();
      return true;
   }();
   (void)started;
}
