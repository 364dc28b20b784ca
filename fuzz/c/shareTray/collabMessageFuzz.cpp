// The server's collaboration documents through parseXmlMsg, over a list of three pending lookups
// (identifiers 1 to 3) of which the first is already valid: whatever arrives, the list keeps at
// most those records, every valid record carries a SID, and nothing is printed. The history file
// sits in a private temporary directory. The window hooks are this harness's own.

#include "collabMessages.h"

#include "clientInfo.h"
#include "collaboratorList.h"
#include "historyFileInt.h"
#include "trayUi.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

int records = 0;
int validWithoutSid = 0;

const std::string &historyPath()
{
   static const std::string path = [] {
      char dir[] = "/tmp/collabMessageFuzzXXXXXX";
      return std::string(mkdtemp(dir)) + "/history.xml";
   }();
   return path;
}

void deliver(std::string xml)
{
   parseXmlMsg(&xml[0], unsigned(xml.size()), nullptr);
}

} // namespace

void uiShowCollaborStart()
{
   records = 0;
   validWithoutSid = 0;
}

void uiShowCollaborBar(Collaborator &record)
{
   records++;
   validWithoutSid += record.valid && !record.sid;
}

void uiShowCollaborEnd() {}

void uiShowNotification(const Collaborator *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   historySetPathForTests(historyPath().c_str());
   destroyCollaboratorList();
   initCollaboratorList();
   collabResetClientInfo("");
   for (const char *name : {"ann", "bob", "cy"}) {
      createCollaborator(name);
   }
   deliver("<VALIDACCOUNT><ACCOUNTINFO><NAME>ann</NAME><SID>S-1-ann</SID><MSGID>1</MSGID>"
           "</ACCOUNTINFO></VALIDACCOUNT>");

   // The payload arrives NUL-terminated, as from the IPC client.
   std::string payload(reinterpret_cast<const char *>(data), size);
   parseXmlMsg(&payload[0], unsigned(size), nullptr);

   listAllCollaborators();
   if (records > 3 || validWithoutSid != 0 || countValidCollaborators() > records) {
      abort();
   }
   unlink(historyPath().c_str());
   return 0;
}
