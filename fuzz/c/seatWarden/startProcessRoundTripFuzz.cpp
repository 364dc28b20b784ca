// The agent's request to start a program as one round trip: an XML document of the input through
// seatWarden's IpcMsgDispatcher, whose JSON for the desktop goes into the launcher's
// RdeProcessMgr, with the start recorded instead of run. The document holds the program's name,
// path, arguments and environment as elements, their texts written with entities, character
// references, CDATA sections and raw bytes, and comments, processing instructions, attributes and
// white space between and around them. Checked: a request whose texts are plain starts exactly
// one program, whose name, path, connection, arguments and environment are the element texts in
// document order (the variables never passed to a root child left out, the desktop identifier
// last); a request with a NUL byte in a text, or an attribute or element inside a text's element,
// starts nothing; a refusal is answered with a failure, or with nothing when the document cannot
// be written as the launchers' JSON (text or white space beside elements, bytes that are no
// UTF-8); a request whose texts are printable ASCII, with no white space between elements, is
// never refused, and one seatWarden forwards reaches the launcher unchanged.

#include "IpcMsgDispatcher.h"
#include "RdeProcessMgr.h"
#include "fuzzInput.h"
#include "launcherState.h"
#include "rootChildEnvironment.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char *kDesktopId = "7";

struct Start {
   std::string name;
   std::string path;
   std::vector<std::string> arguments;
   std::vector<std::string> environment;
   int connectionId = 0;
   bool monitor = false;
};

class Launcher : public RdeProcessMgr {
 public:
   Launcher() : RdeProcessMgr(-1) {}
   bool startProcess(const std::string &name, const std::string &path,
                     const std::vector<std::string> &arguments,
                     const std::vector<std::string> &environment, int connectionId,
                     bool monitor) override
   {
      starts.push_back(Start{name, path, arguments, environment, connectionId, monitor});
      return true;
   }
   void stopProcess(const std::string &, int) override { stops++; }
   std::vector<Start> starts;
   int stops = 0;
};

class Warden : public IpcRequestTarget {
 public:
   bool destroyDesktop(uint64_t) override { return other(); }
   bool startProgram(uint64_t desktopId, int connectionId, const std::string &name,
                     const std::string &path, const std::vector<std::string> &arguments,
                     bool monitor) override
   {
      scans++;
      FUZZ_CHECK(desktopId == 7);
      scanned = Start{name, path, arguments, {}, connectionId, monitor};
      return true;
   }
   bool actionProgram(uint64_t id, const std::string &json) override
   {
      FUZZ_CHECK(id == 7);
      forwarded.push_back(json);
      return true;
   }
   bool actionLogLevel(const std::string &) override { return other(); }
   bool handleSso(uint64_t, const std::string &) override { return other(); }
   bool changeLogLevel(const std::string &) override { return other(); }
   void endLink() override { other(); }
   bool send(const std::string &document) override
   {
      answers.push_back(document);
      return true;
   }
   bool other()
   {
      others++;
      return false;
   }
   std::vector<std::string> forwarded;
   std::vector<std::string> answers;
   Start scanned;
   int scans = 0;
   int others = 0;
};

// One text element's content as written and as meant.
struct Text {
   std::string written;
   std::string meant;
   bool plain = true; // no NUL byte
};

bool Safe(unsigned char c)
{
   return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f);
}

Text MakeText(FuzzInput &in, size_t maxLength)
{
   Text text;
   const size_t length = in.Byte() % (maxLength + 1);
   const bool cdata = in.Byte() % 4 == 0;
   std::string meant;
   for (size_t i = 0; i < length; i++) {
      const unsigned char c = in.Byte();
      const unsigned char how = in.Byte();
      // Mostly printable; now and then a raw byte of any value.
      const char ch = how % 8 == 0 ? char(c) : char(0x20 + c % 0x5f);
      meant += ch;
   }
   for (char ch : meant) {
      if (ch == '\0') {
         text.plain = false;
      }
   }
   if (cdata && meant.find("]]>") == std::string::npos && meant.find('\0') == std::string::npos) {
      text.written = "<![CDATA[" + meant + "]]>";
   } else {
      for (char ch : meant) {
         const unsigned char u = ch;
         if (ch == '<') {
            text.written += "&lt;";
         } else if (ch == '&') {
            text.written += "&amp;";
         } else if (ch == '>') {
            text.written += "&gt;";
         } else if (ch == '"' && u % 2 == 0) {
            text.written += "&quot;";
         } else if (ch >= 'a' && ch <= 'z' && (u ^ length) % 7 == 0) {
            text.written += "&#" + std::to_string(u) + ";";
         } else {
            text.written += ch;
         }
      }
   }
   text.meant = meant;
   return text;
}

// An XML name that is also a plain variable name.
std::string MakeName(FuzzInput &in)
{
   static const char kFirst[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
   static const char kRest[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz0123456789.-";
   std::string name(1, kFirst[in.Byte() % (sizeof kFirst - 1)]);
   const size_t more = in.Byte() % 8;
   for (size_t i = 0; i < more; i++) {
      name += kRest[in.Byte() % (sizeof kRest - 1)];
   }
   return name;
}

// Set by white space between elements: it is kept as the text of their parent, which the
// launchers' JSON cannot hold beside the elements.
bool gSpaced = false;

// Markup that is no child element: comments, instructions and white space.
std::string Noise(FuzzInput &in)
{
   switch (in.Byte() % 6) {
   case 0:
      return "<!-- " + MakeName(in) + " -->";
   case 1:
      return "<?pi " + MakeName(in) + "?>";
   case 2:
      gSpaced = true;
      return "\n   ";
   default:
      return "";
   }
}

std::string Attribute(FuzzInput &in)
{
   if (in.Byte() % 4 != 0) {
      return "";
   }
   return " " + MakeName(in) + "=\"" + MakeName(in) + "\"";
}

// The children of ProcessParams or DesktopEnvs; false when one cannot carry its text.
bool Children(FuzzInput &in, bool named, std::string &xml, std::vector<std::string> &out)
{
   bool plain = true;
   const size_t count = in.Byte() % 6;
   for (size_t i = 0; i < count; i++) {
      xml += Noise(in);
      const std::string name = named ? MakeName(in) : (in.Byte() % 2 ? "Param" : "P");
      const Text value = MakeText(in, 24);
      plain = plain && value.plain;
      const unsigned char shape = in.Byte();
      if (shape % 16 == 0) {
         // An attribute or an element of its own leaves the child no plain text.
         xml += "<" + name + " a=\"1\">" + value.written + "</" + name + ">";
         plain = false;
      } else if (shape % 16 == 1) {
         xml += "<" + name + ">" + value.written + "<In>x</In></" + name + ">";
         plain = false;
      } else if (shape % 16 == 2 && value.meant.empty()) {
         xml += "<" + name + "/>";
      } else {
         xml += "<" + name + ">" + value.written + "</" + name + ">";
      }
      out.push_back(named ? name + "=" + value.meant : value.meant);
   }
   xml += Noise(in);
   return plain;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzInput in(data, size);
   launcher::setDesktopId(kDesktopId);
   gSpaced = false;

   const unsigned char kind = in.Byte();
   Start expected;
   bool plain = true;
   const Text nameText = MakeText(in, 12);
   expected.name = kind % 8 == 0 ? "appScanner" : kind % 8 == 1 ? "PostLogin" : nameText.meant;
   const std::string writtenName = kind % 8 < 2 ? expected.name : nameText.written;
   plain = plain && (kind % 8 < 2 || nameText.plain);
   const Text path = MakeText(in, 16);
   expected.path = path.meant;
   plain = plain && path.plain;
   expected.connectionId = int(in.U16()) - 1000;
   expected.monitor = in.Byte() % 2 == 1;

   std::string params;
   std::string envs;
   std::vector<std::string> environment;
   plain = Children(in, false, params, expected.arguments) && plain;
   plain = Children(in, true, envs, environment) && plain;

   std::string xml = "<Request name=\"StartProcess\" id=\"" + std::to_string(in.Byte()) + "\">" +
                     Noise(in) + "<StartProcess>";
   const std::string fields[] = {
       "<DesktopId>" + std::string(kDesktopId) + "</DesktopId>",
       "<ProcessName>" + writtenName + "</ProcessName>",
       "<ProcessPath>" + path.written + "</ProcessPath>",
       "<ConnectionId>" + std::to_string(expected.connectionId) + "</ConnectionId>",
       std::string("<Monitor>") + (expected.monitor ? (kind & 0x10 ? "true" : "1")
                                                    : (kind & 0x10 ? "false" : "0")) +
           "</Monitor>",
       "<ProcessParams" + Attribute(in) + ">" + params + "</ProcessParams>",
       "<DesktopEnvs" + Attribute(in) + ">" + envs + "</DesktopEnvs>",
   };
   // Any order of the fields: the reader looks them up by name.
   const size_t first = in.Byte() % 7;
   for (size_t i = 0; i < 7; i++) {
      xml += fields[(first + i) % 7] + Noise(in);
   }
   xml += "</StartProcess></Request>";

   Warden warden;
   IpcMsgDispatcher dispatcher(warden);
   dispatcher.ParseMsgPayload(xml);
   FUZZ_CHECK(warden.others == 0);

   const bool refused = warden.forwarded.empty() && warden.scans == 0;
   if (!plain) {
      FUZZ_CHECK(refused);
   }
   if (refused) {
      // A failure answer, or none for a document the launchers' JSON cannot hold.
      FUZZ_CHECK(warden.answers.size() <= 1);
      FUZZ_CHECK(warden.answers.empty() ||
                 warden.answers[0].find("<Result>false</Result>") != std::string::npos);
      // Plain printable texts of a document without white space between elements are always
      // carried.
      bool printable = plain && !gSpaced;
      for (const std::string *t : {&expected.name, &expected.path}) {
         for (char c : *t) {
            printable = printable && Safe(c);
         }
      }
      for (const auto *list : {&expected.arguments, &environment}) {
         for (const std::string &t : *list) {
            for (char c : t) {
               printable = printable && Safe(c);
            }
         }
      }
      FUZZ_CHECK(!printable);
      return 0;
   }
   FUZZ_CHECK(warden.answers.empty());

   if (expected.name == "appScanner") {
      FUZZ_CHECK(warden.forwarded.empty() && warden.scans == 1);
      FUZZ_CHECK(warden.scanned.path == expected.path);
      FUZZ_CHECK(warden.scanned.arguments == expected.arguments);
      FUZZ_CHECK(warden.scanned.connectionId == expected.connectionId);
      FUZZ_CHECK(warden.scanned.monitor == expected.monitor);
      return 0;
   }
   FUZZ_CHECK(warden.forwarded.size() == 1 && warden.scans == 0);

   for (const std::string &entry : environment) {
      if (!UnsafeForRootChild(entry)) {
         expected.environment.push_back(entry);
      }
   }
   expected.environment.push_back(std::string("VLK_DESKTOP_ID=") + kDesktopId);

   Launcher launcher;
   launcher.handleRequest(warden.forwarded[0]);
   FUZZ_CHECK(launcher.starts.size() == 1 && launcher.stops == 0);
   const Start &got = launcher.starts[0];
   FUZZ_CHECK(got.name == expected.name);
   FUZZ_CHECK(got.path == expected.path);
   FUZZ_CHECK(got.arguments == expected.arguments);
   FUZZ_CHECK(got.environment == expected.environment);
   FUZZ_CHECK(got.connectionId == expected.connectionId);
   FUZZ_CHECK(got.monitor == expected.monitor);
   return 0;
}
