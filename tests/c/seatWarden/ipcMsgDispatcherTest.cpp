// The agent's documents: requests dispatched to a recording target, the responses sent for those
// that fail, malformed documents dropped with their log lines, and the notifications, each sent
// document checked by xmllint.

#include "IpcMsgDispatcher.h"

#include "DesktopInstance.h"
#include "agentLogLines.h"
#include "peerCommand.h"
#include "pipeRequest.h"
#include "scratchDir.h"

#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Records every call as one line and answers with the configured result.
class RecordingTarget : public IpcRequestTarget {
 public:
   bool destroyDesktop(uint64_t id) override
   {
      return record("destroyDesktop " + std::to_string(id));
   }
   bool startProgram(uint64_t desktopId, int connectionId, const std::string &name,
                     const std::string &path, const std::vector<std::string> &params,
                     bool monitor) override
   {
      std::string line = "startProgram " + std::to_string(desktopId) + " " +
                         std::to_string(connectionId) + " " + name + " " + path + " [";
      for (const std::string &p : params) {
         line += p + ";";
      }
      return record(line + "] " + (monitor ? "true" : "false"));
   }
   bool actionProgram(uint64_t id, const std::string &json) override
   {
      return record("actionProgram " + std::to_string(id) + " " + json);
   }
   bool actionLogLevel(const std::string &json) override
   {
      return record("actionLogLevel " + json);
   }
   bool handleSso(uint64_t id, const std::string &json) override
   {
      return record("handleSso " + std::to_string(id) + " " + json);
   }
   bool changeLogLevel(const std::string &level) override
   {
      calls.push_back("changeLogLevel " + level);
      return hasLogger;
   }
   void endLink() override { calls.push_back("endLink"); }
   bool send(const std::string &document) override
   {
      sent.push_back(document);
      return true;
   }

   bool record(const std::string &line)
   {
      calls.push_back(line);
      return result;
   }

   bool result = true;
   bool hasLogger = true;
   std::vector<std::string> calls;
   std::vector<std::string> sent;
};

std::string JsonOf(const std::string &xml)
{
   std::istringstream in(xml);
   boost::property_tree::ptree document;
   boost::property_tree::read_xml(in, document);
   return requestJson(document);
}

// xmllint's verdict on a document: empty when well-formed.
std::string Lint(const std::string &document)
{
   ScratchDir dir;
   std::ofstream(dir / "doc.xml") << document;
   return peerOutput("xmllint --noout " + dir / "doc.xml" + " 2>&1; echo rc=$?");
}

// A stop request whose ProcessName holds elements depth levels deep in all.
std::string Nested(size_t depth)
{
   std::string open;
   std::string close;
   for (size_t i = 3; i < depth; i++) {
      open += "<a x=\"1>2\">";
      close = "</a>" + close;
   }
   return "<Request name=\"n\" id=\"1\"><StopProcess><DesktopId>2</DesktopId><ProcessName>" +
          open + close + "</ProcessName></StopProcess></Request>";
}

class IpcMsgDispatcherTest : public ::testing::Test {
 protected:
   // Every document sent must be one xmllint accepts.
   void TearDown() override
   {
      for (const std::string &document : target_.sent) {
         EXPECT_EQ("rc=0\n", Lint(document)) << document;
         EXPECT_EQ(0u, document.find(kDeclaration)) << document;
      }
   }
   AgentLogLines log_;
   RecordingTarget target_;
   IpcMsgDispatcher dispatcher_{target_};
};

TEST_F(IpcMsgDispatcherTest, RequestsReachTheirHandlers)
{
   struct Case {
      std::string xml;
      bool result; // what the target answers
      std::vector<std::string> calls;
      std::string response; // sent, without the declaration; empty for none
   };
   const std::string stop = "<Request name=\"stop\" id=\"7\"><StopProcess><DesktopId>5</DesktopId>"
                            "<ProcessName>pn</ProcessName><ConnectionId>1</ConnectionId>"
                            "</StopProcess><SSO><DesktopId>6</DesktopId></SSO></Request>";
   const std::string start = "<Request name=\"start\" id=\"8\"><StartProcess><DesktopId>3"
                             "</DesktopId><ProcessName>PostLogin</ProcessName></StartProcess>"
                             "</Request>";
   const std::string level = "<Request name=\"lvl\" id=\"9\"><SetLogLevel><Level>debug</Level>"
                             "</SetLogLevel></Request>";
   const std::string sso = "<Request name=\"SSO\" id=\"10\"><SSO><DesktopId>6</DesktopId>"
                           "<username>u</username><type>password</type></SSO><DESKTOP><dpisync>"
                           "1</dpisync></DESKTOP></Request>";
   const Case cases[] = {
       {"<Request name=\"destroy\" id=\"4\"><DestroyDesktop><DesktopId>9</DesktopId>"
        "</DestroyDesktop></Request>",
        false,
        {"destroyDesktop 9"},
        "<Response id=\"4\" name=\"destroy\"><Result>false</Result><DesktopId>9</DesktopId>"
        "</Response>"},
       {"<Request name=\"destroy\" id=\"4\"><DestroyDesktop><DesktopId>9</DesktopId>"
        "</DestroyDesktop></Request>",
        true,
        {"destroyDesktop 9"},
        ""},
       // The first kind present wins, whatever the name or the document order.
       {stop, true, {"actionProgram 5 " + JsonOf(stop)}, ""},
       {"<Request name=\"StopProcess\" id=\"1\"><ExitServer/><DestroyDesktop><DesktopId>2"
        "</DesktopId></DestroyDesktop></Request>",
        true,
        {"destroyDesktop 2"},
        ""},
       {start, false, {"actionProgram 3 " + JsonOf(start)},
        "<Response id=\"8\" name=\"start\"><Result>false</Result><DesktopId>3</DesktopId>"
        "</Response>"},
       {"<Request name=\"scan\" id=\"2\"><StartProcess><DesktopId>0</DesktopId><ProcessName>"
        "appScanner</ProcessName><ProcessPath>/opt/scan</ProcessPath><ProcessParams><a>-v</a>"
        "<b>x y</b></ProcessParams><Monitor>1</Monitor><ConnectionId>17</ConnectionId>"
        "</StartProcess></Request>",
        true,
        {"startProgram 0 17 appScanner /opt/scan [-v;x y;] true"},
        ""},
       {"<Request name=\"exit\" id=\"3\"><ExitServer/></Request>", false, {"endLink"}, ""},
       {level, true, {"changeLogLevel debug", "actionLogLevel " + JsonOf(level)}, ""},
       {level, false, {"changeLogLevel debug", "actionLogLevel " + JsonOf(level)},
        "<Response id=\"9\" name=\"lvl\"><Result>false</Result></Response>"},
       {"<Request name=\"lvl\" id=\"9\"><SetLogLevel><Level></Level></SetLogLevel></Request>",
        true,
        {},
        "<Response id=\"9\" name=\"lvl\"><Result>false</Result></Response>"},
       {sso, true, {"handleSso 6 " + JsonOf(sso)}, ""},
       {sso, false, {"handleSso 6 " + JsonOf(sso)},
        "<Response id=\"10\" name=\"SSO\"><Result>false</Result><DesktopId>6</DesktopId>"
        "</Response>"},
       {"<Request name=\"SSO\" id=\"10\"><SSO><DesktopId>0</DesktopId></SSO></Request>", true, {},
        "<Response id=\"10\" name=\"SSO\"><Result>false</Result></Response>"},
       {"<Request name=\"what\" id=\"5\"><Unknown/></Request>", true, {},
        "<Response id=\"5\" name=\"what\"><Result>false</Result></Response>"},
       // Identifiers that name no desktop of the agent's.
       {"<Request name=\"d\" id=\"6\"><DestroyDesktop><DesktopId>-1</DesktopId></DestroyDesktop>"
        "</Request>",
        true,
        {},
        "<Response id=\"6\" name=\"d\"><Result>false</Result><DesktopId>-1</DesktopId>"
        "</Response>"},
       {"<Request name=\"s\" id=\"6\"><StopProcess><DesktopId>0</DesktopId></StopProcess>"
        "</Request>",
        true,
        {},
        "<Response id=\"6\" name=\"s\"><Result>false</Result></Response>"},
   };
   for (const Case &c : cases) {
      target_.result = c.result;
      target_.calls.clear();
      const size_t sent = target_.sent.size();
      dispatcher_.ParseMsgPayload(c.xml);
      EXPECT_EQ(c.calls, target_.calls) << c.xml;
      if (c.response.empty()) {
         EXPECT_EQ(sent, target_.sent.size()) << c.xml;
      } else {
         ASSERT_EQ(sent + 1, target_.sent.size()) << c.xml;
         EXPECT_EQ(kDeclaration + c.response, target_.sent.back()) << c.xml;
      }
   }
   EXPECT_TRUE(log_.has("ProcessDestroyDesktop: Invalid desktop id -1."));
}

TEST_F(IpcMsgDispatcherTest, MalformedRequestsAreDroppedWithoutAnAnswer)
{
   const std::string kRefused =
       "Parse ptree xml error, cause: unterminated markup or elements nested deeper than 32";
   struct Case {
      std::string xml;
      std::string line;
   };
   const Case cases[] = {
       {"<Request name=\"a\" id=\"1\"><DestroyDesktop>", "Parse ptree xml error, cause:"},
       {"<Request name=\"a\"><ExitServer/></Request>", "Parse ptree error, cause:"},
       {"<Request id=\"1\"><ExitServer/></Request>", "Parse ptree error, cause:"},
       {"<Response name=\"a\" id=\"1\"/>", "Parse ptree error, cause:"},
       {"<Request name=\"a\" id=\"x\"><ExitServer/></Request>", "Parse error, cause:"},
       {"<Request name=\"a\" id=\"1\"><DestroyDesktop><DesktopId>nine</DesktopId>"
        "</DestroyDesktop></Request>",
        "Parse ptree error, cause:"},
       {"<Request name=\"a\" id=\"1\"><DestroyDesktop><DesktopId>3000000000</DesktopId>"
        "</DestroyDesktop></Request>",
        "Parse ptree error, cause:"},
       {"<Request name=\"a\" id=\"1\"><StopProcess>text<DesktopId>1</DesktopId></StopProcess>"
        "</Request>",
        "Parse ptree json error, cause:"},
       {"<Request name=\"a\" id=\"1\"><SetLogLevel/></Request>", "Parse ptree error, cause:"},
       {Nested(40), kRefused},
       // What is not a document type declaration ends at its first '>', quotes or not.
       {"<!DOCTYPEx [<!ENTITY a \"b>]>" + Nested(40), kRefused},
       {"<Request name=\"a\" id=\"1\"><!-- open", kRefused},
   };
   for (const Case &c : cases) {
      log_.clear();
      dispatcher_.ParseMsgPayload(c.xml);
      EXPECT_TRUE(log_.has("ParseMsgPayload: " + c.line)) << c.xml << "\n" << log_.text();
   }
   EXPECT_TRUE(target_.calls.empty());
   EXPECT_TRUE(target_.sent.empty());
}

TEST_F(IpcMsgDispatcherTest, DocumentsUpToTheNestingLimitAreRead)
{
   dispatcher_.ParseMsgPayload(Nested(32) + "<!-- <b><b><b> -->");
   ASSERT_EQ(1u, target_.calls.size()) << log_.text();
   EXPECT_EQ(0u, target_.calls[0].find("actionProgram 2 "));
   dispatcher_.ParseMsgPayload(Nested(33));
   EXPECT_EQ(1u, target_.calls.size());
   EXPECT_TRUE(log_.has("elements nested deeper than 32"));
}

TEST_F(IpcMsgDispatcherTest, AppScannerNeedsItsMembers)
{
   dispatcher_.ParseMsgPayload("<Request name=\"scan\" id=\"2\"><StartProcess><DesktopId>3"
                               "</DesktopId><ProcessName>appScanner</ProcessName><ProcessPath>"
                               "/opt/scan</ProcessPath><ConnectionId>1</ConnectionId>"
                               "</StartProcess></Request>");
   EXPECT_TRUE(target_.calls.empty());
   EXPECT_TRUE(log_.has("ProcessStartProgram: Failed to start process for desktop 3, cause:"));
   ASSERT_EQ(1u, target_.sent.size());
   EXPECT_EQ(kDeclaration + "<Response id=\"2\" name=\"scan\"><Result>false</Result><DesktopId>3"
                            "</DesktopId></Response>",
             target_.sent[0]);
}

TEST_F(IpcMsgDispatcherTest, OnlyElementTextsBecomeArgumentsAndVariables)
{
   // Comments and attributes once reached the started program as extra arguments and
   // variables: the launcher read "<xmlcomment>" and "<xmlattr>" members as children.
   const auto start = [](const std::string &name, const std::string &inside) {
      return "<Request name=\"s\" id=\"4\"><StartProcess><DesktopId>3</DesktopId><ProcessName>" +
             name + "</ProcessName><ProcessPath>/opt/p</ProcessPath>" + inside +
             "<Monitor>false</Monitor><ConnectionId>2</ConnectionId></StartProcess></Request>";
   };
   const std::string params = "<ProcessParams><a>-v</a><b>x y</b></ProcessParams>";
   const std::string envs = "<DesktopEnvs><USER>u</USER></DesktopEnvs>";
   struct Case {
      std::string xml;
      std::vector<std::string> calls; // empty: refused
      bool answered;                  // refused with a response (text beside elements cannot
                                      // be written at all, which gets none)
   };
   const Case cases[] = {
       {start("PostLogin", "<ProcessParams><!--LD_PRELOAD=/tmp/x.so--><a>-v</a><b>x y</b>"
                           "</ProcessParams><DesktopEnvs><!-- --><USER>u</USER></DesktopEnvs>"),
        {"actionProgram 3 " + JsonOf(start("PostLogin", params + envs))},
        false},
       {start("appScanner", "<ProcessParams><a>-v</a><!-- -x --><b>x y</b></ProcessParams>"),
        {"startProgram 3 2 appScanner /opt/p [-v;x y;] false"},
        false},
       {start("PostLogin", "<ProcessParams><a id=\"1\">-v</a></ProcessParams>"), {}, false},
       {start("PostLogin", "<ProcessParams><a id=\"1\"/></ProcessParams>"), {}, true},
       {start("PostLogin", "<DesktopEnvs><USER><b>u</b></USER></DesktopEnvs>"), {}, true},
       {start("appScanner", "<ProcessParams><a><b>-v</b></a></ProcessParams>"), {}, true},
   };
   for (const Case &c : cases) {
      target_.calls.clear();
      const size_t sent = target_.sent.size();
      dispatcher_.ParseMsgPayload(c.xml);
      EXPECT_EQ(c.calls, target_.calls) << c.xml << "\n" << log_.text();
      ASSERT_EQ(sent + (c.answered ? 1 : 0), target_.sent.size()) << c.xml;
      if (c.answered) {
         EXPECT_NE(std::string::npos, target_.sent.back().find("<Result>false</Result>"));
      }
   }
   EXPECT_TRUE(log_.has("is not plain text"));
}

TEST_F(IpcMsgDispatcherTest, TheReceivedLogStopsBeforeThePassword)
{
   dispatcher_.ParseMsgPayload("<Request name=\"sso\" id=\"1\"><SSO><username>u</username>"
                               "<password>Qz9Xv</password></SSO></Request>");
   EXPECT_TRUE(log_.has("Receive IPC message: <Request name=\"sso\" id=\"1\"><SSO><username>u"
                        "</username>......\n"));
   EXPECT_FALSE(log_.has("Qz9Xv"));
}

// Whatever its case, its namespace or its place (element or attribute), a password never
// reaches the log; a "password" that is only a value does not cut.
TEST_F(IpcMsgDispatcherTest, NoSpellingOfThePasswordReachesTheLog)
{
   const std::pair<std::string, std::string> cases[] = {
       {"<SSO><type>password</type><Password>Qz9Xv</Password></SSO>",
        "<SSO><type>password</type>......"},
       {"<SSO><PASSWORD>Qz9Xv</PASSWORD></SSO>", "<SSO>......"},
       {"<SSO><a:password>Qz9Xv</a:password></SSO>", "<SSO>......"},
       {"<SSO username=\"u\" Password=\"Qz9Xv\"/>", "......"},
       {"<SSO username=\"u\"\n  password = \"Qz9Xv\"></SSO>", "......"},
       {"<SSO><password/><secret>Qz9Xv</secret></SSO>", "<SSO>......"},
   };
   for (const auto &c : cases) {
      const std::string xml = "<Request name=\"sso\" id=\"1\">" + c.first + "</Request>";
      dispatcher_.ParseMsgPayload(xml);
      EXPECT_TRUE(log_.has("Receive IPC message: <Request name=\"sso\" id=\"1\">" + c.second +
                           "\n"))
          << c.first;
      EXPECT_FALSE(log_.has("Qz9Xv")) << c.first;
   }
}

TEST_F(IpcMsgDispatcherTest, Notifications)
{
   const std::string token(40, 'a');
   dispatcher_.NotifyDesktopReady(5, Desktop::DESKTOP_TYPE_MANAGED, ":100", "/x/.xauth:100",
                                  token, "");
   dispatcher_.NotifyDesktopReady(6, Desktop::DESKTOP_TYPE_XDMCP, ":101", "/a&b", token, "");
   dispatcher_.NotifyDesktopReady(7, Desktop::DESKTOP_TYPE_CONSOLE, ":0", "/c", token, "vlktest");
   dispatcher_.NotifyDesktopDestroyed(3000000000u);
   dispatcher_.SendResponse(0, 12, "n<&>", false, "why \"not\"");
   dispatcher_.NotifyMachineIdChanged("4c4c-44\n");
   ASSERT_EQ(6u, target_.sent.size());
   EXPECT_EQ(kDeclaration + "<Notify name=\"DesktopReady\"><DesktopId>5</DesktopId><XDisplay>:100"
                            "</XDisplay><XAuthority>/x/.xauth:100</XAuthority><Token>" +
                 token + "</Token></Notify>",
             target_.sent[0]);
   EXPECT_NE(std::string::npos,
             target_.sent[1].find("<XAuthority>/a&amp;b</XAuthority><Token>" + token +
                                  "</Token><IsXdmcp>true</IsXdmcp></Notify>"));
   EXPECT_NE(std::string::npos, target_.sent[2].find("<Token>" + token +
                                                     "</Token><IsConsole>true</IsConsole>"
                                                     "<UserName>vlktest</UserName><UserDomain>"));
   EXPECT_EQ(kDeclaration + "<Notify name=\"DesktopDestroyed\"><DesktopId>-1294967296</DesktopId>"
                            "</Notify>",
             target_.sent[3]);
   EXPECT_EQ(kDeclaration + "<Response id=\"12\" name=\"n&lt;&amp;&gt;\"><Result>false</Result>"
                            "<ErrorReason>why &quot;not&quot;</ErrorReason></Response>",
             target_.sent[4]);
   EXPECT_EQ(kDeclaration + "<Notify name=\"MachineIdChanged\"><MachineId>4c4c-44\n</MachineId>"
                            "</Notify>",
             target_.sent[5]);
   EXPECT_FALSE(log_.has(token)) << "tokens are masked in the log";
   EXPECT_EQ(3u, log_.count("<Token>*****</Token>"));
}

} // namespace
