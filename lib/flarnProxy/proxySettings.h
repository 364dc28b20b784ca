// The proxy's settings from the preference store, read once before the options are parsed.
#pragma once

#include <cstdint>

struct FlarnProxySettings {
   int32_t numHttpThreads = 10;          // "FlarnProxy.NumHttpThreads"; below 1 means 10
   bool udpEnabled = true;               // "FlarnProxy.UdpEnabled"
   bool enableDumpUdpStatistics = false; // "FlarnProxy.enableDumpUdpStatistics"
   int32_t maxConnections = 2048;        // "FlarnProxy.MaxConnections"; below 1 means 2048
};

FlarnProxySettings ReadFlarnProxySettings();
