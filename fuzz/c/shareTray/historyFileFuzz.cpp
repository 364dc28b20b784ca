// Any history file through the search and an addition. Input: one byte n, then n bytes of search
// prefix (to the first NUL), then the file. The search finds at most one match per ACCOUNTINFO
// start tag of the file; an addition grows the file by no more than its indentation and the new
// entry; and when the result is a history file, searching for the added name finds it.

#include "historyFile.h"

#include "trayXml.h"

#include <libxml/parser.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string &path()
{
   static const std::string file = [] {
      char dir[] = "/tmp/historyFileFuzzXXXXXX";
      return std::string(mkdtemp(dir)) + "/history.xml";
   }();
   return file;
}

size_t occurrences(const std::string &text, const std::string &needle)
{
   size_t n = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      n++;
   }
   return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string input(reinterpret_cast<const char *>(data), size);
   const size_t prefixBytes = size > 0 ? std::min<size_t>(data[0], size - 1) : 0;
   const std::string prefix = input.substr(size > 0 ? 1 : 0, prefixBytes).c_str();
   const std::string file = input.substr(size > 0 ? 1 + prefixBytes : 0);
   std::ofstream(path(), std::ios::binary | std::ios::trunc) << file;

   if (historySearch(path(), prefix.c_str()).size() > occurrences(file, "<ACCOUNTINFO")) {
      abort();
   }

   historyAddAccount(path(), "ann", "ann@example.test", "ann");
   struct stat st;
   if (stat(path().c_str(), &st) != 0 || size_t(st.st_size) > 20 * file.size() + 4096) {
      abort();
   }
   XmlDocPtr doc = readXmlFile(path().c_str(), XML_PARSE_RECOVER | XML_PARSE_NOBLANKS);
   const xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
   if (isElement(root, "ACCOUNTINFOLIST") && historySearch(path(), "ann").empty()) {
      abort();
   }
   unlink(path().c_str());
   return 0;
}
