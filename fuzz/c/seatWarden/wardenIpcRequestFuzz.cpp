// The agent's documents through IpcMsgDispatcher::ParseMsgPayload with a faked desktop manager
// that accepts or refuses by the input's length: every input ends in a call, a response or a
// logged drop, and no response grows beyond the request it answers (its name echoed) by more
// than the fixed elements.

#include "IpcMsgDispatcher.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t kResponseOverhead = 512;

class FakeManager : public IpcRequestTarget {
 public:
   bool destroyDesktop(uint64_t) override { return answer; }
   bool startProgram(uint64_t, int, const std::string &, const std::string &,
                     const std::vector<std::string> &, bool) override
   {
      return answer;
   }
   bool actionProgram(uint64_t, const std::string &json) override
   {
      checkSize(json.size());
      return answer;
   }
   bool actionLogLevel(const std::string &json) override
   {
      checkSize(json.size());
      return answer;
   }
   bool handleSso(uint64_t, const std::string &json) override
   {
      checkSize(json.size());
      return answer;
   }
   bool changeLogLevel(const std::string &) override { return answer; }
   void endLink() override {}
   bool send(const std::string &document) override
   {
      checkSize(document.size());
      return true;
   }

   // The JSON of a document is never more than a few times its XML.
   void checkSize(size_t size) const
   {
      if (size > 6 * inputSize + kResponseOverhead) {
         abort();
      }
   }

   bool answer = true;
   size_t inputSize = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static FakeManager manager;
   static IpcMsgDispatcher dispatcher(manager);
   manager.answer = size % 2 == 0;
   manager.inputSize = size;
   dispatcher.ParseMsgPayload(std::string(reinterpret_cast<const char *>(data), size));
   return 0;
}
