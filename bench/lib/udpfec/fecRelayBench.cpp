// Tolm beside kernel TCP (cubic) through the same lossy link (tests/support/lossyLink.h): 20 ms
// round trip, 0, 1 and 5 % random loss in each direction. Per row both move up to 256 MiB, or
// what they manage in 8 seconds, three times in turn; the medians give "tcpMBps" and "tolmMBps",
// and "xTCP" their ratio beside the goal ("goalxTCP": at least 0.8 without loss, at least 3 at
// 5 %). CPU per MB leaves out the link's relay threads. The second argument is the datagram size
// of the Tolm sockets, the third the sender's congestion controller: 0 BBR (every socket's),
// 1 the loss-based one. Needs root.
#include "transferRig.h"

#include "vthread.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

constexpr size_t kBytes = size_t{256} << 20;
constexpr auto kLimit = std::chrono::seconds(8);

double median(std::vector<double> v)
{
   std::sort(v.begin(), v.end());
   return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ThroughLossyLink(benchmark::State &state)
{
   static const bool threads = (VThread_Init("main"), true);
   (void)threads;
   const int lossPercent = static_cast<int>(state.range(0));
   LossyLink::Settings settings;
   settings.oneWayDelayS = 0.010;
   settings.lossRate = lossPercent / 100.0;
   LossyLink link(settings);
   if (!link.Ready()) {
      state.SkipWithError(link.Error().c_str());
      return;
   }
   FECSocketOptionsStatic options;
   FECSocketOptionsStatic_CreateDefault(&options);
   options.maxLowLevelPacketSize = static_cast<uint32_t>(state.range(1));
   FECHost *hosts[2] = {FECHost_Create("fecHost"), FECHost_Create("fecHost1")};
   FECHost_StartPollThread(hosts[0], "fecHostThread");
   FECHost_StartPollThread(hosts[1], "fecHostThread1");
   const transferRig::Path path{&link};
   std::vector<double> tcpMBps, tolmMBps, tcpCpu, tolmCpu;
   for (auto _ : state) {
      const transferRig::Result t = transferRig::tcp(path, kBytes, kLimit);
      const transferRig::Result f =
          transferRig::tolm(path, hosts, kBytes, kLimit, &options,
                            state.range(2) == 1 ? FECSocketCCOrig_Init : nullptr);
      tcpMBps.push_back(t.mbps);
      tcpCpu.push_back(t.cpuMsPerMB);
      tolmMBps.push_back(f.mbps);
      tolmCpu.push_back(f.cpuMsPerMB);
   }
   const double tcp = median(tcpMBps), tolm = median(tolmMBps);
   state.counters["tcpMBps"] = tcp;
   state.counters["tolmMBps"] = tolm;
   state.counters["xTCP"] = tcp > 0 ? tolm / tcp : 0;
   state.counters["tcpCpuMsPerMB"] = median(tcpCpu);
   state.counters["tolmCpuMsPerMB"] = median(tolmCpu);
   if (lossPercent == 0 || lossPercent == 5) {
      state.counters["goalxTCP"] = lossPercent == 0 ? 0.8 : 3.0;
   }
   const LossyLink::Counts out = link.Count(LossyLink::kNear);
   const double offered = static_cast<double>(out.forwarded + out.lost + out.overflowed);
   state.counters["linkLossPct"] = offered > 0 ? 100.0 * out.lost / offered : 0;
   state.counters["linkOverflowPct"] = offered > 0 ? 100.0 * out.overflowed / offered : 0;
   for (FECHost *host : hosts) {
      FECHost_StopPollThread(host);
      FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
      FECHost_Destroy(host);
   }
}

BENCHMARK(BM_ThroughLossyLink)
    ->ArgNames({"lossPct", "datagram", "lossBasedCC"})
    ->Args({0, 1200, 0})
    ->Args({0, 1200, 1})
    ->Args({1, 1200, 0})
    ->Args({1, 1200, 1})
    ->Args({5, 1200, 0})
    ->Args({5, 1200, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
