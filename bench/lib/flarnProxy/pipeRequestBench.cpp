// The parent pipe's request handling: ParsePipeMsg (XML reading, attribute reading and the
// dispatch to the action, here a no-op) beside boost::property_tree::read_xml alone on the same
// documents. Compare time per document: ParsePipeMsg / ReadXmlAlone, goal 1.3 or less.

#include "PipeClient.h"

#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>
#include <string>

namespace {

// Both benchmarks run over this one table, indexed by the benchmark argument, so rows with the
// same label handled the same text and can be divided by each other.
const std::string kDocuments[] = {
    "<Request name=\"AddConnectionEntry\" vauth=\"Zk3dQm9xLp2sVb7nRt4wYc8e\" tcpport=\"5901\" "
    "udpport=\"22443\" sessionid=\"1234567\"/>",
    "<Request name=\"RevokeSessionEntry\" sessionid=\"1234567\"/>",
    "<Request name=\"StopProxyProcess\"/>",
};
// Parallel to kDocuments: a new document needs its label at the same index.
const char *const kNames[] = {"Add", "RevokeSession", "Stop"};

class QuietClient : public Flarn::PipeClient {
 public:
   QuietClient() : PipeClient(-1, -1) {}
   void OnAddConnectionEntry(uint64_t id, const std::string &, int32_t t, int32_t u) override
   {
      // Using the arguments keeps the compiler from dropping them as unused; the casts make the
      // sum unsigned, so it wraps instead of overflowing.
      benchmark::DoNotOptimize(id + uint64_t(t) + uint64_t(u));
   }
   void OnRevokeConnectionEntry(uint64_t, const std::string &, int32_t, int32_t) override {}
   void OnRevokeSessionEntry(uint64_t id) override { benchmark::DoNotOptimize(id); }
   void OnStopProxyProcess() override {}
};

void BM_ParsePipeMsg(benchmark::State &state)
{
   // Built once outside the loop, so its construction is not timed.
   QuietClient client;
   const std::string &document = kDocuments[state.range(0)];
   for (auto _ : state) {
      benchmark::DoNotOptimize(client.ParsePipeMsg(document));
   }
   state.SetLabel(kNames[state.range(0)]);
}

void BM_ReadXmlAlone(benchmark::State &state)
{
   const std::string &document = kDocuments[state.range(0)];
   for (auto _ : state) {
      boost::property_tree::ptree tree;
      // Reading consumes the stream, so every pass needs a new one, and its construction counts in
      // the time.
      std::istringstream in(document);
      boost::property_tree::read_xml(in, tree);
      benchmark::DoNotOptimize(tree);
   }
   state.SetLabel(kNames[state.range(0)]);
}

// Both ends are included: 0, 1 and 2, exactly the valid indices of the two arrays.
BENCHMARK(BM_ParsePipeMsg)->DenseRange(0, 2);
BENCHMARK(BM_ReadXmlAlone)->DenseRange(0, 2);

} // namespace
