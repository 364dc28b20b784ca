// cups-vlk, the CUPS backend of the virtual printer: run with no arguments it lists its device;
// run for a job (job-id user title copies options [file]) it streams the job to the print
// service of the job owner's session (jobStream.h) as PARAMS, READY, DATA* and FINISH frames
// (cupsMessage.h). Messages go to standard error with the "DEBUG:", "NOTICE:" and "ERROR:"
// prefixes that the scheduler files them by, never with a control character of the job's texts
// (backendLog.h); the exit status is 0, or 1 for any failure before the data pass and for a
// FINISH that cannot be written.
//
// With "cupsBackend.enableDump" set, the data is also written to a file in /tmp that only the
// backend's user may read (created new, never through a symbolic link).

#include "backendLog.h"
#include "cupsMessage.h"
#include "jobStream.h"
#include "printJob.h"
#include "printService.h"

#include "commandLine.h"
#include "config.h"
#include "preference.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kSideChannelFd = 4;
constexpr const char *kDeviceLine =
    "file cups-vlk:/ \"Velkor Virtual Printer\" \"CUPS-VLK\" \"MFG:Generic;MDL:CUPS-BRF "
    "Printer;DES:Generic CUPS-BRF Printer;CLS:PRINTER;CMD:BRF;\"\n";

// CUPS passes operands only; the usage text names them, one form a line.
constexpr const char kUsage[] =
    "usage: cups-vlk\n"
    "       cups-vlk JOB-ID USER TITLE COPIES OPTIONS [FILE]\n"
    "  (no arguments)  list the backend's device for CUPS\n"
    "  JOB-ID ...      send the job (FILE, else standard input) to USER's print service\n"
    "  --help          print this text and exit\n";

// Opens the dump file afresh: an old file of the name is removed, the new one is created
// exclusively with mode 0600 and never through a symbolic link. -1 when that fails (logged).
int OpenDumpFile(const std::string &path)
{
   unlink(path.c_str());
   const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      BackendLog("ERROR: [cups-vlk] Failed to open dump file %s\n", path.c_str());
   } else {
      BackendLog("DEBUG: [cups-vlk] Print file will be dumped to %s\n", path.c_str());
   }
   return fd;
}

// Connects to the user's print service; -1 on any failure (logged).
int ConnectPrintService(uid_t uid)
{
   const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      BackendLog("ERROR: [cups-vlk] Failed to create UDS socket\n");
      return -1;
   }
   const std::string path = PrintSocketPath(uid);
   BackendLog("DEBUG: [cups-vlk] Will connect to printSvc via UDS %s\n", path.c_str());
   struct sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   static_assert(sizeof address.sun_path > 64, "the socket path fits");
   strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
   if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      BackendLog("ERROR: [cups-vlk] Failed to connect to printSvc via %s, errno=%d\n", path.c_str(),
                 errno);
      close(fd);
      return -1;
   }
   // Nothing has been sent yet: the checks come after the connection, so that a missing
   // service is reported as such.
   std::string why;
   if (!PrintSocketFolderIsSafe(kPrintSocketFolder, &why)) {
      BackendLog("ERROR: [cups-vlk] Refusing the socket folder %s: %s\n", kPrintSocketFolder,
                 why.c_str());
      close(fd);
      return -1;
   }
   uid_t peer = 0;
   if (!PrintServiceRunsAs(fd, uid, &peer, &why)) {
      if (why.empty()) {
         why = "it runs as uid " + std::to_string(peer) + ", neither the job user " +
               std::to_string(uid) + " nor root";
      }
      BackendLog("ERROR: [cups-vlk] Refusing printSvc on %s: %s\n", path.c_str(), why.c_str());
      close(fd);
      return -1;
   }
   BackendLog("DEBUG: [cups-vlk] Successfully connect to printer server via UDS %s\n",
              path.c_str());
   return fd;
}

bool SendEmpty(int fd, CupsMsgType type)
{
   CupsMsg *frame = cupsMakeMessage(type, nullptr, 0);
   return frame != nullptr && cupsSendAll(fd, frame, 0);
}

int RunJob(int argc, char **argv, bool sideChannel, bool dumpEnabled)
{
   BackendLog("DEBUG: [cups-vlk] cups-vlk get %d arguments:\n", argc);
   for (int i = 0; i < argc; i++) {
      BackendLog("DEBUG: [cups-vlk] cups-vlk argv[%d]=%s\n", i, argv[i]);
   }
   int job = STDIN_FILENO;
   if (argc == 7) {
      job = open(argv[6], O_RDONLY | O_CLOEXEC);
      if (job < 0) {
         BackendLog("ERROR: [cups-vlk] Unable to open print file\n");
         return 1;
      }
   }
   const char *printer = getenv("PRINTER");
   if (printer == nullptr) {
      BackendLog("ERROR: [cups-vlk] Unable to get pinterName\n");
      return 1;
   }
   CupsPrintParams params;
   std::string error;
   if (!FillPrintParams(argc, argv, printer, &params, &error)) {
      BackendLog("%s", error.c_str());
      return 1;
   }
   const struct passwd *owner = getpwnam(argv[2]);
   if (owner == nullptr) {
      BackendLog("ERROR: [cups-vlk] Failed to get pwd of user %s\n", argv[2]);
      return 1;
   }
   // On a queue without authentication the job's user is only what the client said.
   BackendLog("NOTICE: [cups-vlk] Job %d goes to the print service of %s (uid %u), the user the "
              "job names\n",
              params.jobId, argv[2], unsigned(owner->pw_uid));
   const int service = ConnectPrintService(owner->pw_uid);
   if (service < 0) {
      return 1;
   }
   BackendLog("DEBUG: [cups-vlk] printer=%s, jobId=%d, jobName=%s, userName=%s, printFileFd=%d, "
              "copies=%d, sockFd=%d, scFd=%d, options=%s\n",
              params.printer, params.jobId, params.title, params.user, job, params.copies, service,
              kSideChannelFd, params.options);
   BackendLog("DEBUG: [cups-vlk] Send print params to printSvc\n");
   CupsMsg *frame = cupsMakeMessage(CUPS_MSG_PARAMS, &params, sizeof params);
   if (frame == nullptr || !cupsSendAll(service, frame, sizeof params)) {
      BackendLog("ERROR: [cups-vlk] Failed to send print params to printSvc\n");
      return 1;
   }
   BackendLog("DEBUG: [cups-vlk] Send ready to print to printSvc\n");
   if (!SendEmpty(service, CUPS_MSG_READY)) {
      BackendLog("ERROR: [cups-vlk] Failed to send ready to print to printSvc\n");
      return 1;
   }
   DumpFile dump;
   if (dumpEnabled) {
      dump.path = DumpFilePath(params);
      dump.fd = OpenDumpFile(dump.path);
   }
   const long long total = StreamJob({job, service, sideChannel ? kSideChannelFd : -1}, dump);
   if (dump.fd >= 0) {
      BackendLog("DEBUG: [cups-vlk] Totally %lld bytes dumped to %s\n", total, dump.path.c_str());
      close(dump.fd);
   }
   BackendLog("DEBUG: [cups-vlk] Select loop stopped, totally received %lld bytes print data sent "
              "end to printSvc\n",
              total);
   const bool finished = SendEmpty(service, CUPS_MSG_FINISH);
   if (!finished) {
      BackendLog("ERROR: [cups-vlk] Failed to send finish to printSvc\n");
   }
   if (job != STDIN_FILENO) {
      close(job);
   }
   close(service);
   return finished ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
   // "+": the scan ends at the first operand, so that a job's own texts are never options.
   const int usage = CommandLine_Check(argc, argv, "+", kUsage, nullptr);
   if (usage != COMMANDLINE_CONTINUE) {
      return usage;
   }
   // Whether the scheduler gave a side channel, before any descriptor of ours can take 4.
   const bool sideChannel = fcntl(kSideChannelFd, F_GETFD) != -1;
   setvbuf(stderr, nullptr, _IONBF, 0);
   Preference_Init();
   const bool dumpEnabled = Config_GetBool(false, "cupsBackend.enableDump");
   if (dumpEnabled) {
      BackendLog("DEBUG: [cups-vlk] Dump to file is enabled.\n");
   }
   BackendLog("DEBUG: [cups-vlk] Velkor cups backend start, pid=%d, uid=%08x, euid=%08x, gid=%08x, "
              "egid=%08x\n",
              int(getpid()), unsigned(getuid()), unsigned(geteuid()), unsigned(getgid()),
              unsigned(getegid()));
   signal(SIGPIPE, SIG_IGN);
   switch (RoleOfArgc(argc)) {
   case BackendRole::kListDevice:
      fputs(kDeviceLine, stdout);
      return 0;
   case BackendRole::kUsage:
      BackendLog("ERROR: [cups-vlk] Usage: %s job-id user title copies options [file]", argv[0]);
      return 1;
   default:
      return RunJob(argc, argv, sideChannel, dumpEnabled);
   }
}
