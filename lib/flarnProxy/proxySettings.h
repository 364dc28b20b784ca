// The proxy's settings from the preference store, read once before the options are parsed.
#pragma once

#include <cstdint>

struct FlarnProxySettings {
   int32_t numHttpThreads = 10;          // "FlarnProxy.NumHttpThreads"; below 1 means 10
   bool udpEnabled = true;               // "FlarnProxy.UdpEnabled"
   bool enableDumpUdpStatistics = false; // "FlarnProxy.enableDumpUdpStatistics"
   int32_t maxConnections = 2048;        // "FlarnProxy.MaxConnections"; below 1 means 2048
   // "FlarnProxy.MaxPendingConnectionsPerAddress": connections of one source (an IPv4 address,
   // an IPv6 /64) that may not yet have completed TLS and their first request; 0 or less means
   // no cap.
   int32_t maxPendingPerAddress = 32;
   // "FlarnProxy.FirstRequestTimeoutSeconds": the time a connection has from its accept to a
   // complete first request; below 1 means 5.
   int32_t firstRequestTimeoutSeconds = 5;
   // "FlarnProxy.WebSocketWriteTimeoutSeconds": the deadline of each write to an upgraded
   // client; below 1 means 30.
   int32_t webSocketWriteTimeoutSeconds = 30;
};

FlarnProxySettings ReadFlarnProxySettings();
