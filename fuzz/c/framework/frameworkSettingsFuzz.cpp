// The framework's settings and logging texts on arbitrary input; the first byte picks the case:
// the configuration-file parser, the property store's text form, the proxy writer's line split
// and log file names from long settings. Each case checks what must hold for any input.

#include "ConfigSettingsReader.h"
#include "FileWriter.h"
#include "ProxyWriter.h"
#include "VMPropertyManager.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Check(bool condition)
{
   if (!condition) {
      abort();
   }
}

bool Blank(char c)
{
   return isspace(static_cast<unsigned char>(c)) != 0;
}

// Stored settings carry no blanks at their ends and come back the same when written as lines of
// their section and read again.
void ConfigLines(const std::string &text)
{
   const size_t cut = text.find('\n');
   const std::string section = text.substr(0, cut == std::string::npos ? 0 : cut);
   VMPropertyManager properties;
   ConfigSettingsReader::Parse(text, section, properties);
   std::string lines;
   for (const auto &entry : properties.GetAll()) {
      const std::string &name = entry.first;
      const std::string &value = entry.second;
      Check(!name.empty() && !value.empty() && !Blank(name.front()) && !Blank(name.back()) &&
            !Blank(value.front()) && !Blank(value.back()));
      Check(name.find_first_of(".=\n") == std::string::npos &&
            value.find('\n') == std::string::npos);
      lines += section + "." + name + " = " + value + "\n";
   }
   // A section with "=" cannot be written as a key again.
   if (section.find('=') == std::string::npos) {
      VMPropertyManager again;
      ConfigSettingsReader::Parse(lines, section, again);
      Check(again.GetAll() == properties.GetAll());
   }
}

void Properties(const std::string &text)
{
   VMPropertyManager store;
   const bool ok = store.Deserialize(text);
   VMPropertyManager copy;
   Check(copy.Deserialize(store.Serialize()));
   Check(copy.Serialize() == store.Serialize());
   if (ok && !text.empty()) {
      Check(store.GetCount() > 0);
   }
}

void ProxySplit(const std::string &text)
{
   const std::string line = text.c_str();
   int level = -1;
   std::string function;
   const char *rest = nullptr;
   if (ProxyWriter::Split(line.c_str(), level, function, rest)) {
      Check(rest >= line.c_str() && rest <= line.c_str() + line.size());
      Check(function.find('/') == std::string::npos);
   }
}

void FileNames(const uint8_t *data, size_t size)
{
   if (size < 3) {
      return;
   }
   const int n = int(int8_t(data[0]));
   const uint32_t rolling = data[1];
   const int level = data[2] % 8;
   const std::string base(reinterpret_cast<const char *>(data) + 3, size - 3);
   const std::string name =
       FileWriter::BuildFileName(base, 4242, n, rolling, level, "2026-12-28 14:06:09.041");
   Check(name.compare(0, 7 + base.size(), "velkor-" + base) == 0);
   // A name the writer takes never leaves the log folder.
   RCPtr<FileWriter> writer(new FileWriter);
   const std::string setting = base.c_str();
   if (writer->SetSetting("filename", setting.c_str())) {
      Check(!setting.empty() && setting.find('/') == std::string::npos &&
            setting.find("..") == std::string::npos);
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
   switch (data[0] % 4) {
   case 0:
      ConfigLines(text);
      break;
   case 1:
      Properties(text);
      break;
   case 2:
      ProxySplit(text);
      break;
   default:
      FileNames(data + 1, size - 1);
      break;
   }
   return 0;
}
