#include "proxySettings.h"

#include "config.h"

FlarnProxySettings ReadFlarnProxySettings()
{
   FlarnProxySettings s;
   s.numHttpThreads = Config_GetLong(s.numHttpThreads, "FlarnProxy.NumHttpThreads");
   s.udpEnabled = Config_GetBool(s.udpEnabled, "FlarnProxy.UdpEnabled");
   s.enableDumpUdpStatistics =
       Config_GetBool(s.enableDumpUdpStatistics, "FlarnProxy.enableDumpUdpStatistics");
   s.maxConnections = Config_GetLong(s.maxConnections, "FlarnProxy.MaxConnections");
   s.maxPendingPerAddress =
       Config_GetLong(s.maxPendingPerAddress, "FlarnProxy.MaxPendingConnectionsPerAddress");
   s.firstRequestTimeoutSeconds =
       Config_GetLong(s.firstRequestTimeoutSeconds, "FlarnProxy.FirstRequestTimeoutSeconds");
   s.webSocketWriteTimeoutSeconds =
       Config_GetLong(s.webSocketWriteTimeoutSeconds, "FlarnProxy.WebSocketWriteTimeoutSeconds");
   return s;
}
