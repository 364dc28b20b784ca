// The host identifier: the system-information UUID of the firmware tables, searched in the
// DMI entry, the DMI table, the EFI system table's SMBIOS entry and the legacy BIOS area.

#include "uuid.h"

#include "uuidInt.h"

#include "err.h"
#include "fileIO.h"
#include "log.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kReadChunkBytes = 4096;
constexpr size_t kMaxTableBytes = 1 << 20;
constexpr uint64_t kLegacyStart = 0xf0000;
constexpr uint64_t kLegacyEnd = 0x100000;
constexpr size_t kSystabLineBytes = 512;

std::atomic<bool> gSearched{false};
char gHostId[UUID_MAXLEN];

struct Fd {
   int fd;
   explicit Fd(int f) : fd(f) {}
   ~Fd()
   {
      if (fd >= 0) {
         close(fd);
      }
   }
};

// Reads length bytes at offset of a file or of physical memory.
bool readAt(int fd, uint64_t offset, void *buf, size_t length)
{
   size_t done = 0;
   while (done < length) {
      ssize_t n =
          pread(fd, static_cast<uint8_t *>(buf) + done, length - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += size_t(n);
   }
   return true;
}

uint16_t le16(const uint8_t *p)
{
   return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p)
{
   return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16;
}

bool fromDmiEntry(const std::string &root, bool verbose, uint8_t uuid[16])
{
   std::string path = root + "/sys/firmware/dmi/entries/1-0/raw";
   Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
   if (f.fd < 0) {
      if (verbose) {
         Log("UUID: Unable to open %s: %s\n", path.c_str(), Err_Errno2String(errno));
      }
      return false;
   }
   if (lseek(f.fd, 8, SEEK_SET) != 8) {
      if (verbose) {
         Log("UUID: lseek failed on %s: %s\n", path.c_str(), Err_Errno2String(errno));
      }
      return false;
   }
   uint8_t buf[16];
   ssize_t n = read(f.fd, buf, sizeof buf);
   if (n != ssize_t(sizeof buf)) {
      if (verbose) {
         Log("UUID: read failed on %s: %s\n", path.c_str(),
             n < 0 ? Err_Errno2String(errno) : "short read");
      }
      return false;
   }
   // The structure's own "not set" values are rejected as in a table walk.
   bool allSame = true;
   for (int i = 1; i < 16; i++) {
      allSame &= buf[i] == buf[0];
   }
   if (allSame) {
      return false;
   }
   memcpy(uuid, buf, 16);
   return true;
}

bool fromDmiTable(const std::string &root, bool verbose, uint8_t uuid[16])
{
   std::string path = root + "/sys/firmware/dmi/tables/DMI";
   Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
   if (f.fd < 0) {
      if (verbose) {
         Log("UUID: Unable to open %s: %s\n", path.c_str(), Err_Errno2String(errno));
      }
      return false;
   }
   struct stat st;
   if (fstat(f.fd, &st) != 0) {
      if (verbose) {
         Log("UUID: Unable to stat %s: %s\n", path.c_str(), Err_Errno2String(errno));
      }
      return false;
   }
   size_t expected = size_t(st.st_size);
   if (expected > kMaxTableBytes) {
      expected = kMaxTableBytes;
   }
   std::vector<uint8_t> table(expected);
   size_t got = 0;
   while (got < expected) {
      ssize_t n = read(f.fd, table.data() + got, std::min(kReadChunkBytes, expected - got));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         if (verbose) {
            Log("UUID: Unable to read %s: %s\n", path.c_str(), Err_Errno2String(errno));
         }
         return false;
      }
      if (n == 0) {
         break;
      }
      got += size_t(n);
   }
   if (got != expected) {
      if (verbose) {
         Log("UUID: Short read on %s: expected %zu observed %zu\n", path.c_str(), expected, got);
      }
      return false;
   }
   return UUIDFindInFirmwareTable(table.data(), table.data() + table.size(), -1, uuid);
}

bool walkMemTable(int memFd, uint64_t address, size_t length, long count, uint8_t uuid[16])
{
   std::vector<uint8_t> table(length);
   if (!readAt(memFd, address, table.data(), length)) {
      return false;
   }
   return UUIDFindInFirmwareTable(table.data(), table.data() + length, count, uuid);
}

bool fromEfiSystab(const std::string &root, bool verbose, uint8_t uuid[16])
{
   std::string systab = root + "/sys/firmware/efi/systab";
   FILE *fp = fopen(systab.c_str(), "re");
   if (fp == nullptr) {
      if (verbose) {
         Log("UUID: Unable to open /sys/firmware/efi/systab: %s\n", Err_Errno2String(errno));
      }
      return false;
   }
   char line[kSystabLineBytes];
   unsigned long address = 0;
   while (fgets(line, sizeof line, fp) != nullptr) {
      if (sscanf(line, "SMBIOS=0x%lx", &address) == 1) {
         break;
      }
      address = 0;
   }
   fclose(fp);
   if (address == 0) {
      if (verbose) {
         Log("UUID: Unable to locate SMBIOS header offset.\n");
      }
      return false;
   }
   std::string mem = root + "/dev/mem";
   Fd f(FileIO_PrivilegedPosixOpen(mem.c_str(), O_RDONLY | O_CLOEXEC));
   if (f.fd < 0) {
      if (verbose) {
         Log("UUID: Unable to open /dev/mem: %s\n", Err_Errno2String(errno));
      }
      return false;
   }
   uint8_t entry[32];
   if (!readAt(f.fd, address, entry, sizeof entry)) {
      if (verbose) {
         Log("UUID: SMBIOS Structure Table Entry Point mmap failed: %s\n", Err_Errno2String(errno));
      }
      return false;
   }
   if (memcmp(entry, "_SM_", 4) != 0 || memcmp(entry + 16, "_DMI_", 5) != 0) {
      if (verbose) {
         Log("UUID: failed to find _DMI_ signature.\n");
      }
      return false;
   }
   uint16_t length = le16(entry + 22);
   uint32_t tableAddress = le32(entry + 24);
   uint16_t count = le16(entry + 28);
   if (!walkMemTable(f.fd, tableAddress, length, count, uuid)) {
      if (verbose) {
         Log("UUID: SMBIOS table data mmap failed: %s\n", Err_Errno2String(errno));
      }
      return false;
   }
   return true;
}

bool fromLegacyArea(const std::string &root, bool verbose, uint8_t uuid[16])
{
   std::string mem = root + "/dev/mem";
   Fd f(FileIO_PrivilegedPosixOpen(mem.c_str(), O_RDONLY | O_CLOEXEC));
   if (f.fd < 0) {
      if (verbose) {
         Log("UUID: Unable to open /dev/mem: %s\n", Err_Errno2String(errno));
      }
      return false;
   }
   std::vector<uint8_t> area(kLegacyEnd - kLegacyStart);
   if (!readAt(f.fd, kLegacyStart, area.data(), area.size())) {
      if (verbose) {
         Log("UUID: mem search area mmap failed: %s\n", Err_Errno2String(errno));
      }
      return false;
   }
   uint16_t length = 0;
   uint32_t address = 0;
   uint16_t count = 0;
   for (size_t off = 0; off + 15 <= area.size(); off += 16) {
      const uint8_t *p = area.data() + off;
      if (memcmp(p, "_DMI_", 5) != 0) {
         continue;
      }
      if (verbose) {
         Log("UUID: Found _DMI_ signature.\n");
      }
      uint8_t sum = 0;
      for (int i = 0; i < 15; i++) {
         sum = uint8_t(sum + p[i]);
      }
      if (sum != 0) {
         if (verbose) {
            Log("UUID: Checksum validation failed.\n");
         }
         continue;
      }
      length = le16(p + 6);
      address = le32(p + 8);
      count = le16(p + 12);
      break;
   }
   if (length == 0) {
      if (verbose) {
         Log("UUID: len (%u) validation failed.\n", 0u);
      }
      return false;
   }
   if (!walkMemTable(f.fd, address, length, count, uuid)) {
      if (verbose) {
         Log("UUID: SMBIOS memory mmap failed: %s\n", Err_Errno2String(errno));
      }
      return false;
   }
   return true;
}

bool hostIdValid(long hostId)
{
   unsigned long v = static_cast<unsigned long>(hostId) & 0xffffffffUL;
   return v != 0 && v != 0xffffffffUL && v != 0x7f0100 && v != 0x7f0101;
}

} // namespace

bool UUIDFindInFirmwareTable(const uint8_t *start, const uint8_t *end, long count, uint8_t uuid[16])
{
   bool found = false;
   uint8_t result[16];
   const uint8_t *p = start;
   for (;;) {
      if (p == end) {
         if (found) {
            memcpy(uuid, result, 16);
         }
         return found;
      }
      if (count == 0 || end - p < 4) {
         return false;
      }
      uint8_t type = p[0];
      size_t length = p[1];
      // A structure shorter than its own 4-byte header ends the walk.
      if (length < 4 || size_t(end - p) < length) {
         return false;
      }
      if (type == 1 && length >= 24) {
         bool allSame = true;
         for (int i = 9; i < 24; i++) {
            allSame &= p[i] == p[8];
         }
         if (!allSame) {
            memcpy(result, p + 8, 16);
            found = true;
         }
      }
      // Past the formatted part, then past the string set and its two zero bytes.
      const uint8_t *q = p + length;
      while (end - q >= 2 && !(q[0] == 0 && q[1] == 0)) {
         q++;
      }
      if (end - q < 2) {
         return false;
      }
      p = q + 2;
      if (count > 0) {
         count--;
      }
   }
}

bool UUIDHostSearch(const std::string &root, bool verbose, uint8_t uuid[16])
{
   return fromDmiEntry(root, verbose, uuid) || fromDmiTable(root, verbose, uuid) ||
          fromEfiSystab(root, verbose, uuid) || fromLegacyArea(root, verbose, uuid);
}

std::string UUIDHostIdText(bool found, const uint8_t uuid[16], int flag, long hostId)
{
   if (found) {
      char text[UUID_MAXLEN];
      UUID_ConvertToTextBuf(uuid, text, sizeof text);
      return text;
   }
   if (flag < 0 || hostIdValid(hostId)) {
      char text[16];
      snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(hostId) & 0xffffffffUL);
      return text;
   }
   char *proper = UUID_ProperHostUUID();
   std::string s = proper != nullptr ? proper : "";
   free(proper);
   return s;
}

extern "C" {

const char *UUIDGetHostId(int flag)
{
   bool first = !gSearched.exchange(true);
   uint8_t uuid[16];
   bool found = UUIDHostSearch("", first, uuid);
   static std::once_flag hostIdRead;
   static long hostId;
   if (first) {
      char text[UUID_MAXLEN] = "";
      if (found) {
         UUID_ConvertToTextBuf(uuid, text, sizeof text);
         Log("%s: UUID is reported as '%s'.\n", "UUIDHostSearch", text);
      } else {
         Log("%s: UUID could not be located.\n", "UUIDHostSearch");
      }
   }
   if (!found) {
      std::call_once(hostIdRead, [] {
         hostId = gethostid();
         Log("UUID: %s gethostid routine. Value = %X.\n", hostIdValid(hostId) ? "Valid" : "Invalid",
             unsigned(hostId));
      });
   }
   std::string text = UUIDHostIdText(found, uuid, flag, hostId);
   snprintf(gHostId, sizeof gHostId, "%s", text.c_str());
   return gHostId;
}

char *UUID_GetHostUUID(void)
{
   const char *id = UUIDGetHostId(0);
   return *id != '\0' ? strdup(id) : nullptr;
}

char *UUID_GetRealHostUUID(void)
{
   return UUID_GetHostUUID();
}

} // extern "C"
