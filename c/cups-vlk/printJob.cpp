// The job's description from the scheduler's arguments.

#include "printJob.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum JobArgument { kJobId = 1, kUser = 2, kTitle = 3, kCopies = 4, kOptions = 5 };

// Copies text into a field of size bytes, cut to leave its last byte NUL.
template <size_t size> void CopyField(char (&field)[size], const char *text)
{
   strncpy(field, text != nullptr ? text : "", size - 1);
   field[size - 1] = '\0';
}

std::string WithoutSlashes(const char *text)
{
   std::string s = text;
   for (char &c : s) {
      if (c == '/') {
         c = '_';
      }
   }
   return s;
}

} // namespace

BackendRole RoleOfArgc(int argc)
{
   switch (argc) {
   case 1:
      return BackendRole::kListDevice;
   case 6:
      return BackendRole::kJobFromStdin;
   case 7:
      return BackendRole::kJobFromFile;
   default:
      return BackendRole::kUsage;
   }
}

bool ParseJobNumber(const char *text, int32_t *value)
{
   if (text == nullptr || *text == '\0') {
      return false;
   }
   char *end = nullptr;
   errno = 0;
   const long long n = strtoll(text, &end, 10);
   if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) {
      return false;
   }
   *value = int32_t(n);
   return true;
}

bool FillPrintParams(int argc, const char *const *argv, const char *printer,
                     CupsPrintParams *params, std::string *error)
{
   memset(params, 0, sizeof *params);
   if (!ParseJobNumber(argv[kJobId], &params->jobId)) {
      *error = std::string("ERROR: [cups-vlk] Invalid job-id ") + argv[kJobId] + "\n";
      return false;
   }
   params->copies = 1;
   if (argc == 7 && !ParseJobNumber(argv[kCopies], &params->copies)) {
      *error = std::string("ERROR: [cups-vlk] Invalid copies ") + argv[kCopies] + "\n";
      return false;
   }
   CopyField(params->printer, printer);
   CopyField(params->user, argv[kUser]);
   CopyField(params->title, argv[kTitle]);
   CopyField(params->options, argv[kOptions]);
   return true;
}

std::string DumpFilePath(const CupsPrintParams &params)
{
   return "/tmp/" + WithoutSlashes(params.printer) + "_" + WithoutSlashes(params.user) + "_" +
          std::to_string(params.jobId) + "_" + WithoutSlashes(params.title) + ".pdf";
}
