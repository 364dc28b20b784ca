#include "ferryTestLog.h"

#include "attrPairs.h"
#include "commandChannel.h"
#include "ferryLog.h"
#include "stats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(SplitWordsTest, SeparatorsAndCase)
{
   EXPECT_TRUE(splitWords("").empty());
   EXPECT_TRUE(splitWords(" \t\r\n ").empty());
   WordQueue w = splitWords("\tstart  addr :: port 22443\r");
   EXPECT_EQ((WordQueue{"start", "addr", "::", "port", "22443"}), w);
   EXPECT_EQ((WordQueue{"START"}), splitWords("START"));
}

TEST(ParseAttrPairsTest, FirstPairWinsAndNameWithoutValueStays)
{
   WordQueue w{"port", "1000", "addr", "::", "port", "2000", "dangling"};
   AttrMap m = parseAttrPairs(w);
   EXPECT_EQ("1000", m.at("port"));
   EXPECT_EQ("::", m.at("addr"));
   EXPECT_EQ((WordQueue{"dangling"}), w);
}

TEST(ParseAttrPairsTest, FoldsIpAndPort)
{
   struct Case {
      WordQueue words;
      AttrMap expected;
   } cases[] = {
       {{"up_ip", "::1", "up_port", "7000"}, {{"up_addrinfo", "::1|7000"}}},
       {{"up_port", "7000"}, {{"up_addrinfo", "|7000"}}},
       {{"down_ip", "a", "down_ip", "b"}, {{"down_addrinfo", "b|"}}}, // later replaces earlier
       {{"up_addrinfo", "x|1", "up_ip", "y"}, {{"up_addrinfo", "x|1"}}},
       {{"down_port", "1", "up_ip", "h"}, {{"down_addrinfo", "|1"}, {"up_addrinfo", "h|"}}},
   };
   for (auto &c : cases) {
      EXPECT_EQ(c.expected, parseAttrPairs(c.words));
   }
}

TEST(MaskCommandLineTest, KeyValuesAreMasked)
{
   EXPECT_EQ("set label 5 up_in_key 0a0b0c***** down_out_key ab***** up_ip x",
             maskCommandLine("set label 5 up_in_key 0a0b0c0d0e down_out_key ab up_ip x"));
   // Blanks are kept as they were; a key name in a value position is a value.
   EXPECT_EQ("set\tlabel up_in_key  up_in_key 012345*****\r",
             maskCommandLine("set\tlabel up_in_key  up_in_key 0123456789\r"));
   EXPECT_EQ("set up_in_key", maskCommandLine("set up_in_key"));
   EXPECT_EQ("", maskCommandLine(""));
}

class CommandLoopTest : public testing::Test {
 protected:
   void TearDown() override { logPriority = kLogInfo; }

   std::string runInput(const std::string &input, std::vector<std::string> *lines = nullptr)
   {
      FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
      if (input.empty()) {
         in = fopen("/dev/null", "r");
      }
      std::string log = capturedLog([&] {
         EXPECT_EQ(0, cltMessageLoop(
                          [&](const std::string &line) {
                             if (lines) {
                                lines->push_back(line);
                             }
                             handleCommandLine(line, ctx);
                          },
                          in));
      });
      fclose(in);
      return log;
   }

   std::shared_ptr<UFwdForwarderContext> ctx = std::make_shared<UFwdForwarderContext>(2);
};

TEST_F(CommandLoopTest, LinesAndEndOfInput)
{
   std::vector<std::string> lines;
   std::string log = runInput("one\r\n\n   \t\nlast", &lines);
   EXPECT_EQ((std::vector<std::string>{"one\r", "", "   \t", "last"}), lines);
   EXPECT_EQ("error Unrecognised command 'one'\n\n"
             "error Unrecognised command 'last'\n\n"
             "info cltMessageLoop: Got EOF, exiting...\n\n",
             log);
   EXPECT_EQ("info cltMessageLoop: Got EOF, exiting...\n\n", runInput(""));
}

TEST_F(CommandLoopTest, OverlongLineIsRefusedAndSkipped)
{
   std::string input = "log priority " + std::string(kMaxCommandLineBytes, 'x') + "\nbogus\n";
   std::string log = runInput(input);
   EXPECT_NE(std::string::npos, log.find("error cltMessageLoop: command line longer than 65536 "
                                         "bytes ignored\n"));
   EXPECT_NE(std::string::npos, log.find("Unrecognised command 'bogus'"));
}

TEST_F(CommandLoopTest, LogPrioritySwitching)
{
   std::string log = runInput("stop\nlog priority debug\nstop more words\nlog priority DEBUG\n"
                              "set label 5 up_in_key 00112233445566\n");
   EXPECT_EQ(kLogDebug, logPriority.load());
   EXPECT_EQ(std::string::npos, log.find("Got message: stop\n")) << log;
   EXPECT_NE(std::string::npos, log.find("debug Got message: stop more words\n")) << log;
   EXPECT_NE(std::string::npos, log.find("debug Got message: set label 5 up_in_key 001122*****\n"))
       << log;
   EXPECT_EQ(std::string::npos, log.find("33445566")) << "key in the log";
   log = runInput("log priority\nlog\nlog priority  \nlog level error\nlog priority error\n"
                  "set label 0\n");
   EXPECT_NE(std::string::npos,
             log.find("error setLogParams: bad command, missing value after priority\n"));
   EXPECT_NE(std::string::npos,
             log.find("error setLogParams: bad command, missing or empty 'priority' attr\n"));
   EXPECT_EQ(kLogError, logPriority.load());
   EXPECT_NE(std::string::npos, log.find("error setLabelAttrs: bad command for label 0\n"));
   EXPECT_EQ(std::string::npos, log.find("info ")) << log;
   EXPECT_EQ(std::string::npos, log.find("warn ")) << log;
}

TEST_F(CommandLoopTest, StartRefusals)
{
   struct Case {
      const char *line;
      const char *message;
   } cases[] = {
       {"start addr :: port", "error startForwarder: bad command, missing value after port\n"},
       {"start port 1", "error startForwarder: bad command, missing or empty 'addr' attr\n"},
       {"start addr ::", "error startForwarder: bad command, missing or empty 'port' attr\n"},
       {"start addr :: port 12x", "error startForwarder: bad command,  Bad port value12x\n"},
       {"start addr 1.2.3.4.5 port 1", "error startForwarder: bad command,  Invalid address and/or "
                                       "port \n"},
       {"start addr :: port 65536",
        "error startForwarder: bad command,  Invalid address and/or port \n"},
   };
   IPAddrInfo::setNumericHostsOnly(true);
   for (const auto &c : cases) {
      bool ok = true;
      std::string log = capturedLog([&] { ok = handleCommandLine(c.line, ctx); });
      EXPECT_FALSE(ok) << c.line;
      EXPECT_EQ(c.message, log) << c.line;
      EXPECT_FALSE(ctx->downstreamEndpoint);
   }
}

TEST_F(CommandLoopTest, StatsWithoutLabelsOrListener)
{
   ctx->recvWorkers.push_back(std::make_shared<PollParam>(nullptr));
   ctx->recvWorkers.push_back(std::make_shared<PollParam>(nullptr));
   ctx->recvWorkers.push_back(std::make_shared<PollParam>(nullptr));
   ctx->recvWorkers[1]->DgNr = 4;
   ctx->recvWorkers[2]->DgNr = 5;
   ctx->recvWorkers[2]->WakeNr = 2;
   std::string log = runInput("stats\n");
   log.erase(log.find("info cltMessageLoop"));
   EXPECT_EQ("info \nPoll stats:\n"
             "ActiveEvtNr:0 RdReadyNr:0 WrReadyNr:0 ErrorNr:0\n"
             "Upstream Stats:\n"
             "RcvThrStats: WakeNr:0,ReadyFdNr:0,DgNr:0 WakeNr:0,ReadyFdNr:0,DgNr:4 "
             "WakeNr:2,ReadyFdNr:0,DgNr:5 \n"
             "SndThrStats \n"
             "EptNr:0,RxDg:9,TxDg:0\n"
             "Downstream Stats:\n\n",
             log);
   logPriority = kLogWarn;
   std::string quiet = capturedLog([&] { dumpStats(ctx); });
   EXPECT_EQ("", quiet);
}

TEST_F(CommandLoopTest, StatsPerLabelAndDownstreamLines)
{
   auto ep = std::make_shared<UFwdEndpointDescriptor>(7, -1, -1, FlowDesc(), nullptr);
   ep->RxDg = 1;
   ep->TxDg = 2;
   ep->RxDgError = 3;
   ep->TxDgDropped = 4;
   ep->DnTxDg = 5;
   ep->DnTxDgDropped = 6;
   ctx->endpointMgr->endpointsByLabel[7] = ep;
   auto ds = std::make_shared<UFwdEndpointDescriptor>(0, -1, -1, FlowDesc(), nullptr);
   ds->RxDg = 8;
   ds->RxDgError = 9;
   ctx->downstreamEndpoint = ds;
   auto poll = std::make_shared<PollThreadParam>(-1, &ctx->recvWorkers, &ctx->sendWorkers, -1);
   poll->ActiveEvtNr = -1;
   poll->RdReadyNr = 3;
   ctx->pollThreadParam = poll;
   std::string log = capturedLog([&] { dumpStats(ctx); });
   EXPECT_NE(std::string::npos,
             log.find("ActiveEvtNr:4294967295 RdReadyNr:3 WrReadyNr:0 ErrorNr:0\n"));
   EXPECT_NE(
       std::string::npos,
       log.find("\nLabel:7,RxDg:1,TxDg:2,RxDgError3,TxDgDropped4,DnTxDg:5,DnTxDgDropped:6\n"));
   EXPECT_NE(std::string::npos, log.find("EptNr:1,"));
   EXPECT_NE(std::string::npos,
             log.find("Downstream Stats:\nRxDg:8,TxDg:0,RxDgError:9,TxDgDropped:0\n\n"));
   ctx->downstreamEndpoint.reset();
}

} // namespace
