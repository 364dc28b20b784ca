// One single sign-on request through IpcMsgDispatcher::ParseMsgPayload (to a faked manager that
// accepts it, so that no response is written) beside the bare Boost.PropertyTree work on the
// same text: read_xml and write_json. Compare the time per request: Ours/Bare, goal 1.3 or less.

#include "IpcMsgDispatcher.h"
#include "wardenBenchSystem.h"

#include <benchmark/benchmark.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>
#include <string>

namespace {

// Feeds one constant XML request to two timed loops, one through the dispatcher and one through
// plain tree parsing and JSON writing. The reporter in main then divides the first loop's time by
// the second's. The password holds a comma and an escaped quote; read_xml decodes the quote and
// write_json has to escape it again for JSON.
const std::string kRequest =
    "<Request name=\"SSO\" id=\"11\"><SSO><DesktopId>5</DesktopId><username>vlktest</username>"
    "<password>pa,ss&quot;wd</password><type>password</type></SSO><DESKTOP><dpisync>1</dpisync>"
    "<clientdpi>144</clientdpi></DESKTOP></Request>";

class AcceptingManager : public IpcRequestTarget {
 public:
   bool destroyDesktop(uint64_t) override { return true; }
   bool startProgram(uint64_t, int, const std::string &, const std::string &,
                     const std::vector<std::string> &, bool) override
   {
      return true;
   }
   bool actionProgram(uint64_t, const std::string &) override { return true; }
   bool actionLogLevel(const std::string &) override { return true; }
   bool handleSso(uint64_t, const std::string &json) override
   {
      benchmark::DoNotOptimize(json.data());
      return true;
   }
   bool changeLogLevel(const std::string &) override { return true; }
   void endLink() override {}
   bool send(const std::string &) override { return true; }
};

void BM_Ours(benchmark::State &state)
{
   AcceptingManager manager;
   // The manager is declared first, so it is destroyed only after the dispatcher that was given
   // it.
   IpcMsgDispatcher dispatcher(manager);
   for (auto _ : state) {
      dispatcher.ParseMsgPayload(kRequest);
   }
}
BENCHMARK(BM_Ours);

void BM_Bare(benchmark::State &state)
{
   for (auto _ : state) {
      // Both streams are built inside the loop, so their cost counts in the reference time.
      std::istringstream in(kRequest);
      boost::property_tree::ptree tree;
      boost::property_tree::read_xml(in, tree);
      std::ostringstream out;
      boost::property_tree::write_json(out, tree, false);
      benchmark::DoNotOptimize(out.str().data());
   }
}
BENCHMARK(BM_Bare);

} // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   // The names must match the registered ones exactly, because the reporter skips a pair it has no
   // time for. It divides real times: 13 us over 10 us prints 1.30.
   wardenBench::RatioReporter reporter(wardenBench::RatioReporter::Pairs{{"BM_Ours", "BM_Bare"}});
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   return 0;
}
