// cups-vlk's arguments and PRINTER on arbitrary bytes: the input's NUL-separated fields are
// PRINTER and then the arguments after the program name (at most seven fields are used). For a
// job's argument count, checks the filled description against the arguments (each text cut to
// its field with a NUL left, copies only with a file) and the dump name against its rule (a
// name directly in /tmp ending in ".pdf", no longer than 4095 characters).

#include "printJob.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

template <size_t size> void CheckField(const char (&field)[size], const std::string &text)
{
   if (field[size - 1] != '\0' || text.compare(0, size - 1, field) != 0 ||
       strlen(field) != std::min(text.size(), size - 1)) {
      abort();
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::vector<std::string> fields(1);
   for (size_t i = 0; i < size && fields.size() <= 7; i++) {
      if (data[i] == '\0') {
         fields.emplace_back();
      } else {
         fields.back() += char(data[i]);
      }
   }
   const std::string printer = fields[0];
   std::vector<const char *> argv = {"cups-vlk"};
   for (size_t i = 1; i < fields.size(); i++) {
      argv.push_back(fields[i].c_str());
   }
   const int argc = int(argv.size());
   const BackendRole role = RoleOfArgc(argc);
   if (role != BackendRole::kJobFromStdin && role != BackendRole::kJobFromFile) {
      return 0;
   }
   CupsPrintParams params;
   std::string error;
   if (!FillPrintParams(argc, argv.data(), printer.c_str(), &params, &error)) {
      if (error.rfind("ERROR: [cups-vlk] Invalid ", 0) != 0 || error.back() != '\n') {
         abort();
      }
      return 0;
   }
   int32_t jobId = 0;
   int32_t copies = 1;
   if (!ParseJobNumber(argv[1], &jobId) || jobId != params.jobId ||
       (argc == 7 && (!ParseJobNumber(argv[4], &copies) || copies != params.copies)) ||
       (argc == 6 && params.copies != 1)) {
      abort();
   }
   CheckField(params.printer, printer);
   CheckField(params.user, argv[2]);
   CheckField(params.title, argv[3]);
   CheckField(params.options, argv[5]);

   const std::string path = DumpFilePath(params);
   if (path.size() > 4095 || path.rfind("/tmp/", 0) != 0 ||
       path.find('/', 5) != std::string::npos || path.size() < 9 ||
       path.compare(path.size() - 4, 4, ".pdf") != 0) {
      abort();
   }
   return 0;
}
