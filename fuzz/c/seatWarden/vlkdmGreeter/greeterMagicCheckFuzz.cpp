// The greeter's end of the greeter link on a real abstract socket (greeterServeWorker on a thread
// of its own, the machine's key and certificate and the client magic read from files), met by
// the launcher's own code at the other end: the launcher's check of the greeter's proof must pass,
// then either the launcher sends the magic of its file (the same as the greeter's) or the input
// sends any first frame, and the input's further frames follow. Checked: the greeter serves the
// link exactly when the first frame is a magic frame holding exactly the greeter's magic, and a
// served link turns each further frame into the UI event of its type (1 only with the default
// user name preset, 4, 5 and 6, the text up to a NUL), in order, until a frame that cannot be
// read; an unserved link posts nothing. The peer check needs root (the launcher is this very
// process); without it the target does nothing.

#include "alarmRestart.h"
#include "fuzzInput.h"
#include "greeterLinkProtocol.h"
#include "greeterLinkRig.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<std::string, std::string>> gEvents;

void Record(const char *event, char *text)
{
   gEvents.emplace_back(event, text != nullptr ? text : "");
   free(text);
}

// The harness's reading of a frame's body at *at; false when no whole frame of 2 or more is left.
bool NextBody(const std::string &bytes, size_t *at, std::string *body)
{
   if (bytes.size() - *at < 2) {
      return false;
   }
   const size_t total = size_t(uint8_t(bytes[*at])) << 8 | uint8_t(bytes[*at + 1]);
   if (total < 2 || bytes.size() - *at < total) {
      return false;
   }
   *body = bytes.substr(*at + 2, total - 2);
   *at += total;
   return true;
}

// A "BLS" body: its type and text.
bool Bls(const std::string &body, uint8_t *type, std::string *text)
{
   if (body.size() < 3) {
      return false;
   }
   const size_t n = size_t(uint8_t(body[1])) << 8 | uint8_t(body[2]);
   if (body.size() - 3 < n) {
      return false;
   }
   *type = uint8_t(body[0]);
   *text = body.substr(3, n);
   return true;
}

const char *EventOf(uint8_t type)
{
   switch (type) {
   case GREETER_IN_USERNAME:
      return greeter().defaultUsername ? "mainui-set-username" : nullptr;
   case GREETER_IN_AUTH_RESULT:
      return "mainui-set-authresult";
   case GREETER_IN_UI_ENABLE:
      return "mainui-signal-ui-enable";
   case GREETER_IN_UI_DISABLE:
      return "mainui-signal-ui-disable";
   default:
      return nullptr;
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (geteuid() != 0 || size < 2) {
      return 0;
   }
   RestartCallsAfterAlarm();
   static greeterRig::Machine *machine = [] {
      greeterSetUiPoster(Record);
      return new greeterRig::Machine();
   }();
   static const std::string name = "@vlkfuzz-greeter-" + std::to_string(getpid());
   // Byte 0: the preset flag and the road; byte 1: the magic's length; then the magic and the
   // frames the launcher end sends, in one record.
   const bool genuine = (data[0] & 1) != 0;
   greeter().defaultUsername = (data[0] & 2) != 0;
   const size_t magicLength = std::min<size_t>(data[1], size - 2);
   const std::string magic(reinterpret_cast<const char *>(data) + 2, magicLength);
   const std::string frames(reinterpret_cast<const char *>(data) + 2 + magicLength,
                            std::min<size_t>(size - 2 - magicLength, 0xffff));

   gEvents.clear();
   {
      greeterRig::Link link(*machine, magic, name);
      // The greeter's own proof passes the launcher's own check.
      FUZZ_CHECK(link.Proved());
      if (genuine) {
         FUZZ_CHECK(link.Launcher().sendClientIdentity());
      }
      link.Send(frames);
   }

   size_t at = 0;
   std::string body;
   uint8_t type = 0;
   std::string text;
   bool accepted = genuine;
   if (!genuine) {
      accepted = NextBody(frames, &at, &body) && Bls(body, &type, &text) &&
                 type == GREETER_IN_CLIENT_MAGIC && text == magic;
   }
   std::vector<std::pair<std::string, std::string>> expected;
   if (accepted) {
      while (NextBody(frames, &at, &body)) {
         if (Bls(body, &type, &text)) {
            if (const char *event = EventOf(type)) {
               expected.emplace_back(event, text.substr(0, text.find('\0')));
            }
         }
      }
   }
   FUZZ_CHECK(gEvents == expected);
   return 0;
}
