// The IPC client's options: the server's port from the port file and the client magic (the
// caller's, the magic file's for root, or one word on standard input), and the magic's mask.

#include "ipcClientInt.h"

#include "agentLog.h"
#include "str.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <unistd.h>

namespace {

constexpr unsigned long kMaxPort = 65535;

// The whole file as a new GLib text (g_free), or null.
char *ReadWholeFile(const char *path, gsize *length)
{
   gchar *text = nullptr;
   GError *error = nullptr;
   if (!g_file_get_contents(path, &text, length, &error)) {
      g_clear_error(&error);
      return nullptr;
   }
   return text;
}

// Frees a text that may hold a secret.
void FreeSecret(char *text, size_t length)
{
   if (text != nullptr) {
      explicit_bzero(text, length);
   }
   free(text);
}

bool ReadPort()
{
   gsize length = 0;
   char *text = ReadWholeFile(ipc::CurrentPaths().portFile, &length);
   if (text == nullptr) {
      LogError("Failed to get port from file\n");
      return false;
   }
   // Leading digits only; a port outside 1 to 65535 is no port.
   unsigned long port = 0;
   size_t i = 0;
   for (; i < length && text[i] >= '0' && text[i] <= '9' && port <= kMaxPort; i++) {
      port = port * 10 + unsigned(text[i] - '0');
   }
   g_free(text);
   if (port < 1 || port > kMaxPort) {
      LogError("Invalid port in %s\n", ipc::CurrentPaths().portFile);
      LogError("Failed to get port from file\n");
      return false;
   }
   g_ipcData.port = uint32_t(port);
   return true;
}

void ReadMagicFile()
{
   if (getuid() != 0) {
      LogError("Only root privilege could parse the ipc file\n");
      LogError("Failed to get magic from file\n");
      return;
   }
   gsize length = 0;
   char *text = ReadWholeFile(ipc::CurrentPaths().magicFile, &length);
   if (text == nullptr) {
      LogError("Failed to get magic from file\n");
      return;
   }
   // A copy from malloc, so that every magic is released the same way.
   g_ipcData.magic = static_cast<char *>(malloc(length + 1));
   if (g_ipcData.magic != nullptr) {
      memcpy(g_ipcData.magic, text, length);
      g_ipcData.magic[length] = '\0';
   }
   explicit_bzero(text, length);
   g_free(text);
}

void ReadMagicFromStdin()
{
   char *word = static_cast<char *>(calloc(IPC_MAGIC_BYTES + 1, 1));
   if (word == nullptr || scanf("%40s", word) != 1) {
      LogError("Failed to get magic from stdin\n");
      FreeSecret(word, IPC_MAGIC_BYTES + 1);
      return;
   }
   g_ipcData.magic = word;
}

} // namespace

void ipc::MaskMagic(const char *magic, char *out, size_t outSize)
{
   if (magic == nullptr) {
      Str_Sprintf(out, outSize, "NULL");
   } else if (strlen(magic) > 4) {
      Str_Sprintf(out, outSize, "%4.4s-***", magic);
   } else {
      Str_Sprintf(out, outSize, "-***");
   }
}

bool parseIpcOption(void)
{
   if (!ReadPort()) {
      return false;
   }
   if (g_ipcData.magic != nullptr) {
      const size_t length = strlen(g_ipcData.magic);
      if (length != IPC_MAGIC_BYTES) {
         LogError("Invalid customized magic length: %d(expect %d bytes)\n", int(length),
                  IPC_MAGIC_BYTES);
         return false;
      }
   } else {
      ReadMagicFile();
   }
   if (g_ipcData.magic == nullptr) {
      ReadMagicFromStdin();
   }
   char masked[16];
   ipc::MaskMagic(g_ipcData.magic, masked, sizeof masked);
   LogVerbose("%s get port and magic(%s), clientId is %ld\n",
              g_ipcData.magic != nullptr ? "Successfully" : "Failed to", masked,
              long(g_ipcData.clientId));
   return g_ipcData.magic != nullptr;
}
