// The invitation history search, which runs on every keystroke, and the message parser, each beside
// the bare libxml2 work it wraps, in one binary. History: GetNodeSet on files of 1000 and 10,000
// entries beside a bare xmlReadFile and xmlXPathEval of the same expression (Ours/Bare, goal 1.2
// or less; the Ratio rows run both in turn and give it as ours_over_bare), and `xmllint
// --xpath` on the same file as the outside reference (one process per search, wall time).
// Messages: parseXmlMsg of a lookup answer beside a bare xmlReadMemory of the same document.
// The log runs at the tray's default level.

#include "collabMessages.h"
#include "collaboratorList.h"
#include "historyFile.h"
#include "historyFileInt.h"
#include "log.h"
#include "logOutputs.h"
#include "trayUi.h"

#include <benchmark/benchmark.h>

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A prefix that matches about one entry in a hundred, in each of the three fields.
const char kPrefix[] = "name12";

const std::string &dir()
{
   static const std::string path = [] {
      char tmpl[] = "/tmp/historyBenchXXXXXX";
      return std::string(mkdtemp(tmpl));
   }();
   return path;
}

// The history file of n entries, written once.
std::string historyOf(int n)
{
   const std::string path = dir() + "/history" + std::to_string(n) + ".xml";
   if (access(path.c_str(), F_OK) != 0) {
      std::ofstream out(path);
      out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ACCOUNTINFOLIST>\n";
      for (int i = 0; i < n; i++) {
         out << "  <ACCOUNTINFO>\n    <NAME>name" << i << "</NAME>\n    <EMAIL>mail" << i
             << "@example.test</EMAIL>\n    <ACCOUNT>acct" << i << "</ACCOUNT>\n"
             << "  </ACCOUNTINFO>\n";
      }
      out << "</ACCOUNTINFOLIST>\n";
   }
   return path;
}

std::string expression()
{
   const std::string q = std::string("'") + kPrefix + "'";
   return "/ACCOUNTINFOLIST/ACCOUNTINFO[./NAME[starts-with(.," + q +
          ")] or ./EMAIL[starts-with(.," + q + ")] or ./ACCOUNT[starts-with(.," + q + ")]]";
}

void quietLog()
{
   static bool done = [] {
      Log_InitWithCustomInt(
          nullptr, [](int32_t, const char *) {}, VLK_LOG_INFO);
      return true;
   }();
   (void)done;
}

void BM_History_Ours(benchmark::State &state)
{
   quietLog();
   const std::string path = historyOf(int(state.range(0)));
   historySetPathForTests(path.c_str());
   size_t found = 0;
   for (auto _ : state) {
      found = GetNodeSet(kPrefix).size();
      benchmark::DoNotOptimize(found);
   }
   state.counters["matches"] = double(found);
}

int bareSearch(const std::string &path, const std::string &expr)
{
   xmlDocPtr doc =
       xmlReadFile(path.c_str(), nullptr, XML_PARSE_RECOVER | XML_PARSE_NOBLANKS | XML_PARSE_NONET);
   xmlXPathContextPtr context = xmlXPathNewContext(doc);
   xmlXPathObjectPtr result =
       xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(expr.c_str()), context);
   const int found = result && result->nodesetval ? result->nodesetval->nodeNr : 0;
   xmlXPathFreeObject(result);
   xmlXPathFreeContext(context);
   xmlFreeDoc(doc);
   return found;
}

void BM_History_Bare(benchmark::State &state)
{
   const std::string path = historyOf(int(state.range(0)));
   const std::string expr = expression();
   int found = 0;
   for (auto _ : state) {
      found = bareSearch(path, expr);
      benchmark::DoNotOptimize(found);
   }
   state.counters["matches"] = found;
}

// Ours and bare alternately in each iteration, so that both see the same machine load; the
// counter is the ratio of their summed times.
template <typename Ours, typename Bare>
void alternate(benchmark::State &state, Ours ours, Bare bare)
{
   using Clock = std::chrono::steady_clock;
   Clock::duration oursTime{}, bareTime{};
   for (auto _ : state) {
      const auto a = Clock::now();
      ours();
      const auto b = Clock::now();
      bare();
      oursTime += b - a;
      bareTime += Clock::now() - b;
   }
   state.counters["ours_over_bare"] = double(oursTime.count()) / double(bareTime.count());
}

void BM_History_Ratio(benchmark::State &state)
{
   quietLog();
   const std::string path = historyOf(int(state.range(0)));
   historySetPathForTests(path.c_str());
   const std::string expr = expression();
   alternate(
       state, [] { benchmark::DoNotOptimize(GetNodeSet(kPrefix)); },
       [&] { benchmark::DoNotOptimize(bareSearch(path, expr)); });
}

void BM_History_Xmllint(benchmark::State &state)
{
   const std::string path = historyOf(int(state.range(0)));
   const std::string command = "xmllint --xpath \"count(" + expression() + ")\" " + path;
   for (auto _ : state) {
      FILE *p = popen(command.c_str(), "r");
      char out[64] = {};
      if (p == nullptr || fgets(out, sizeof out, p) == nullptr) {
         state.SkipWithError("xmllint did not run");
      }
      if (p != nullptr) {
         pclose(p);
      }
      state.counters["matches"] = atof(out);
   }
}

const std::string kAnswer =
    "<?xml version=\"1.0\"?>\n<VALIDACCOUNT>\n  <ACCOUNTINFO>\n    <NAME>Ann Example</NAME>\n"
    "    <EMAIL>ann@example.test</EMAIL>\n    <ACCOUNT>ann</ACCOUNT>\n"
    "    <SID>S-1-5-21-1004</SID>\n    <MSGID>7</MSGID>\n  </ACCOUNTINFO>\n</VALIDACCOUNT>\n";

void BM_Message_Ours(benchmark::State &state)
{
   quietLog();
   // No record has MSGID 7: the answer is parsed, dispatched and found to answer nobody.
   std::string buffer = kAnswer;
   for (auto _ : state) {
      parseXmlMsg(&buffer[0], unsigned(buffer.size()), nullptr);
   }
}

void bareParse()
{
   xmlDocPtr doc = xmlReadMemory(kAnswer.data(), int(kAnswer.size()), nullptr, nullptr,
                                 XML_PARSE_NOBLANKS | XML_PARSE_NONET);
   benchmark::DoNotOptimize(doc);
   xmlFreeDoc(doc);
}

void BM_Message_Bare(benchmark::State &state)
{
   for (auto _ : state) {
      bareParse();
   }
}

void BM_Message_Ratio(benchmark::State &state)
{
   quietLog();
   std::string buffer = kAnswer;
   alternate(
       state, [&] { parseXmlMsg(&buffer[0], unsigned(buffer.size()), nullptr); }, bareParse);
}

BENCHMARK(BM_History_Ours)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_History_Bare)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_History_Ratio)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_History_Xmllint)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Message_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Message_Bare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Message_Ratio)->Unit(benchmark::kMicrosecond);

} // namespace

// The redraw asked for by a parsed answer goes nowhere.
void uiShowCollaborStart() {}
void uiShowCollaborBar(Collaborator &) {}
void uiShowCollaborEnd() {}
void uiShowNotification(const Collaborator *) {}
