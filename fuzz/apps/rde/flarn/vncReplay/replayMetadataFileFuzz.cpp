// metadata.txt text: items whose type is one word, whose value is trimmed and holds no option
// any more, whose options are word characters on both sides; and the sources made from it read
// without touching the file system (packaged and image work are left out).

#include "metadataText.h"
#include "vncr/createSource.h"

#include <cstdlib>
#include <sstream>

namespace {

bool isWord(const std::string &s)
{
   if (s.empty()) {
      return false;
   }
   for (char c : s) {
      if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) {
         return false;
      }
   }
   return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
   vncr::Metadata md = vncr::ParseMetadataStream(in, "");
   for (const vncr::Metadata::Item &item : md.items) {
      if (item.type.empty() || item.type.find_first_of(" \t\n\v\f\r#") != std::string::npos ||
          vncr::TrimMetadataSpace(item.value) != item.value) {
         abort();
      }
      for (const auto &option : item.options) {
         if (!isWord(option.first) || !isWord(option.second)) {
            abort();
         }
      }
      std::string again = item.value;
      std::vector<std::pair<std::string, std::string>> more;
      vncr::ExtractMetadataOptions(again, more);
      if (!more.empty() || again != item.value) {
         abort();
      }
   }
   if (md.sourceType == "packaged") {
      return 0;
   }
   std::shared_ptr<vncr::Source> source = vncr::CreateSource(md);
   for (int i = 0; source && i < 64; i++) {
      if (!source->Read()) {
         break;
      }
   }
   return 0;
}
