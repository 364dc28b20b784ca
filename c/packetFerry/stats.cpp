#include "stats.h"

#include "ferryLog.h"

#include <mutex>
#include <vector>

namespace {

void workerGroups(std::ostringstream &out, const PollParamList &workers)
{
   for (const auto &w : workers) {
      out << "WakeNr:" << w->WakeNr.load(std::memory_order_relaxed) << ","
          << "ReadyFdNr:" << w->ReadyFdNr.load(std::memory_order_relaxed) << ","
          << "DgNr:" << w->DgNr.load(std::memory_order_relaxed) << " ";
   }
}

uint64_t datagramSum(const PollParamList &workers)
{
   uint64_t sum = 0;
   for (const auto &w : workers) {
      sum += w->DgNr.load(std::memory_order_relaxed);
   }
   return sum;
}

} // namespace

void RcvThrStats(std::ostringstream &out, const std::shared_ptr<EndpointManager> &mgr,
                 const PollParamList &recvWorkers, const PollParamList &sendWorkers)
{
   std::vector<EndpointManager::EndpointRef> endpoints;
   {
      std::shared_lock<std::shared_mutex> guard(mgr->lock);
      for (const auto &entry : mgr->endpointsByLabel) {
         endpoints.push_back(entry.second);
      }
   }
   constexpr auto relaxed = std::memory_order_relaxed;
   for (const auto &ep : endpoints) {
      out << "Label:" << ep->label << ",RxDg:" << ep->RxDg.load(relaxed)
          << ",TxDg:" << ep->TxDg.load(relaxed) << ",RxDgError" << ep->RxDgError.load(relaxed)
          << ",TxDgDropped" << ep->TxDgDropped.load(relaxed)
          << ",DnTxDg:" << ep->DnTxDg.load(relaxed)
          << ",DnTxDgDropped:" << ep->DnTxDgDropped.load(relaxed) << "\n";
   }
   out << "RcvThrStats: ";
   workerGroups(out, recvWorkers);
   out << "\n"
       << "SndThrStats ";
   workerGroups(out, sendWorkers);
   size_t endpointCount;
   {
      std::shared_lock<std::shared_mutex> guard(mgr->lock);
      endpointCount = mgr->endpointsByLabel.size();
   }
   out << "\n"
       << "EptNr:" << endpointCount << ","
       << "RxDg:" << datagramSum(recvWorkers) << ","
       << "TxDg:" << datagramSum(sendWorkers) << "\n";
}

void dumpStats(const std::shared_ptr<UFwdForwarderContext> &ctx)
{
   constexpr auto relaxed = std::memory_order_relaxed;
   std::ostringstream out;
   out << "\nPoll stats:\n";
   const PollThreadParam *poll = ctx->pollThreadParam.get();
   out << "ActiveEvtNr:" << (poll ? static_cast<uint32_t>(poll->ActiveEvtNr.load(relaxed)) : 0u)
       << " "
       << "RdReadyNr:" << (poll ? poll->RdReadyNr.load(relaxed) : 0) << " "
       << "WrReadyNr:" << (poll ? poll->WrReadyNr.load(relaxed) : 0) << " "
       << "ErrorNr:" << (poll ? poll->ErrorNr.load(relaxed) : 0) << "\n";
   out << "Upstream Stats:\n";
   RcvThrStats(out, ctx->endpointMgr, ctx->recvWorkers, ctx->sendWorkers);
   out << "Downstream Stats:\n";
   if (auto ds = std::atomic_load(&ctx->downstreamEndpoint)) {
      out << "RxDg:" << ds->RxDg.load(relaxed) << ","
          << "TxDg:" << ds->TxDg.load(relaxed) << ","
          << "RxDgError:" << ds->RxDgError.load(relaxed) << ","
          << "TxDgDropped:" << ds->TxDgDropped.load(relaxed) << "\n";
   }
   if (logAdmits(kLogInfo)) {
      logMessage(logLevelName(kLogInfo), out.str());
   }
}
