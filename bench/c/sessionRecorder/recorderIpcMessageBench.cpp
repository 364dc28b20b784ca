// The recorder's reading of an agent document (ParseMsgPayload with its task parse, the task
// handed to a sink that drops it) beside Boost.PropertyTree's read_xml of the same text alone,
// timed alternately in one loop. The ratio counter is ours/read_xml; goal 1.3 or less. The
// argument is the runtime log's level: 5 (info, where every task parse writes its entry line)
// and 3 (warning). Documents: a session list of 20 entries, a session notification with 1 KiB
// of session information in escaped quotes, and a prepare answer.

#include "IpcMsgDispatcher.h"

#include "log.h"

#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <chrono>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::string SessionList()
{
   std::string doc =
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Response name=\"GetSessionList\" "
       "id=\"3\" returncode=\"0\"><SessionList>";
   for (int i = 0; i < 20; i++) {
      doc += "<Session>" + std::to_string(1000 + i) + "</Session>";
   }
   return doc + "</SessionList></Response>";
}

std::string Notification()
{
   std::string info = "{";
   for (int i = 0; i < 24; i++) {
      info += "&amp;quot;key" + std::to_string(i) + "&amp;quot;:&amp;quot;value-" +
              std::to_string(i) + "&amp;quot;,";
   }
   info += "&amp;quot;end&amp;quot;:1}";
   return "<Notify name=\"SessionCreated\" id=\"9\" desktopid=\"7\" sessiontype=\"0\" "
          "sessioninfo=\"" +
          info + "\"/>";
}

std::string Prepare()
{
   return "<Response name=\"PrepareRecordingSession\" id=\"1\" returncode=\"0\" port=\"5901\" "
          "vauth=\"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCd\" desktopid=\"7\"/>";
}

void Run(benchmark::State &state, const std::string &doc)
{
   Log_SetLogLevel(0, int32_t(state.range(0)));
   IpcMsgDispatcher dispatcher([](const std::shared_ptr<TaskBase> &) { return true; });
   Clock::duration ours{};
   Clock::duration peer{};
   for (auto _ : state) {
      const auto a = Clock::now();
      dispatcher.ParseMsgPayload(doc);
      const auto b = Clock::now();
      {
         // The tree goes within the timed part, as ours does.
         boost::property_tree::ptree tree;
         std::istringstream in(doc);
         boost::property_tree::read_xml(in, tree);
         benchmark::DoNotOptimize(tree);
      }
      const auto c = Clock::now();
      ours += b - a;
      peer += c - b;
   }
   const double n = double(state.iterations());
   state.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
   state.counters["readxml_us"] = std::chrono::duration<double, std::micro>(peer).count() / n;
   state.counters["ratio"] = double(ours.count()) / double(peer.count());
}

void BM_SessionList(benchmark::State &state)
{
   Run(state, SessionList());
}
void BM_SessionNotification(benchmark::State &state)
{
   Run(state, Notification());
}
void BM_PrepareAnswer(benchmark::State &state)
{
   Run(state, Prepare());
}

BENCHMARK(BM_SessionList)->Arg(5)->Arg(3);
BENCHMARK(BM_SessionNotification)->Arg(5)->Arg(3);
BENCHMARK(BM_PrepareAnswer)->Arg(5)->Arg(3);

} // namespace
