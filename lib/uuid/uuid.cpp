// UUID conversions, styles, random and location UUIDs, and world-wide names.

#include "uuid.h"

#include "uuidInt.h"

#include "crypto.h"
#include "hostinfo.h"
#include "log.h"
#include "random.h"
#include "sha1.h"
#include "str.h"
#include "vlkAssert.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void swapBytes(uint8_t *p, size_t n)
{
   for (size_t i = 0; i < n / 2; i++) {
      uint8_t t = p[i];
      p[i] = p[n - 1 - i];
      p[n - 1 - i] = t;
   }
}

void swapFirstGroups(uint8_t uuid[16])
{
   swapBytes(uuid, 4);
   swapBytes(uuid + 4, 2);
   swapBytes(uuid + 6, 2);
}

char *randomStyled(int kind, uint8_t serverId)
{
   uint8_t uuid[16];
   if (!Random_Crypto(sizeof uuid, uuid)) {
      return nullptr;
   }
   switch (kind) {
   case 0:
      uuid[0] = UUID_LOCATION_MARKER_0;
      uuid[1] = UUID_LOCATION_MARKER_1;
      break;
   case 1:
      uuid[0] = 'R';
      break;
   case 2:
      uuid[0] = 'B';
      uuid[1] = serverId;
      break;
   case 3:
      uuid[0] = 'P';
      uuid[1] = serverId;
      break;
   default:
      NOT_REACHED();
   }
   return UUID_ConvertToText(uuid);
}

uint64_t generateWwn(int kind, uint32_t id)
{
   char *text = UUID_GetHostUUID();
   if (text == nullptr) {
      Log("Unable to generate a valid WWN address, failed to get UUID\n");
      return 0;
   }
   const CryptoHash *sha1 = nullptr;
   if (CryptoHash_FromString("SHA-1", &sha1) != CRYPTO_ERROR_SUCCESS) {
      free(text);
      Log("Unable to generate a valid WWN address, CryptoHash_FromString failed\n");
      return 0;
   }
   uint8_t digest[20];
   CryptoHashState *state = CryptoHashState_Create(sha1);
   bool ok = state != nullptr && CryptoHashState_Process(state, text, strlen(text)) == 0;
   if (state != nullptr) {
      ok = CryptoHashState_Finish(state, digest, sizeof digest) == 0 && ok;
   }
   free(text);
   if (!ok) {
      Log("Unable to generate a valid WWN address, CryptoHash failed\n");
      return 0;
   }
   uint64_t low;
   switch (kind) {
   case 0:
      low = uint64_t(id & 0xffff) << 8 | digest[0];
      break;
   case 1:
      low = id & 0xffffff;
      break;
   default:
      low = uint64_t(id & 0x7ffff) << 5 | (digest[0] & 0x1f);
      break;
   }
   return uint64_t(2) << 60 | uint64_t(kind == 1 ? 1 : 0) << 59 | uint64_t(digest[19]) << 51 |
          uint64_t(digest[18] >> 5) << 48 | uint64_t(kWwnOui) << 24 | low;
}

} // namespace

extern "C" {

char *UUID_ConvertToText(const uint8_t uuid[16])
{
   char buf[UUID_MAXLEN];
   UUID_ConvertToTextBuf(uuid, buf, sizeof buf);
   return strdup(buf);
}

void UUID_ConvertToTextBuf(const uint8_t uuid[16], char *buf, size_t size)
{
   Str_Sprintf(buf, size,
               "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x",
               uuid[0], uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8],
               uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
}

bool UUID_ConvertToBin(uint8_t uuid[16], const char *text)
{
   unsigned v[16];
   char extra;
   int n = sscanf(text, "%x %x %x %x %x %x %x %x-%x %x %x %x %x %x %x %x %c", &v[0], &v[1], &v[2],
                  &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13],
                  &v[14], &v[15], &extra);
   if (n != 16) {
      return false;
   }
   for (int i = 0; i < 16; i++) {
      if (v[i] > 255) {
         return false;
      }
   }
   for (int i = 0; i < 16; i++) {
      uuid[i] = uint8_t(v[i]);
   }
   return true;
}

char *UUID_PackText(const char *text, char *buf, size_t size)
{
   uint8_t u[16];
   if (!UUID_ConvertToBin(u, text)) {
      return nullptr;
   }
   Str_Sprintf(buf, size, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
               u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12],
               u[13], u[14], u[15]);
   return buf;
}

bool UUID_ConvertPackedToBin(uint8_t uuid[16], const char *text)
{
   if (strnlen(text, 36) < 36) {
      return false;
   }
   unsigned first;
   unsigned short second, third;
   if (sscanf(text, "%8x-%4hx-%4hx", &first, &second, &third) != 3) {
      return false;
   }
   unsigned b[8];
   if (sscanf(text + 18, "-%2x%2x-%2x%2x%2x%2x%2x%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
              &b[6], &b[7]) != 8) {
      return false;
   }
   uint8_t out[16];
   memcpy(out, &first, 4);
   memcpy(out + 4, &second, 2);
   memcpy(out + 6, &third, 2);
   for (int i = 0; i < 8; i++) {
      if (b[i] > 255) {
         return false;
      }
      out[8 + i] = uint8_t(b[i]);
   }
   memcpy(uuid, out, 16);
   return true;
}

bool UUID_ConvertPackedToUUIDRFC4122(uint8_t uuid[16], const char *text)
{
   if (!UUID_ConvertPackedToBin(uuid, text)) {
      return false;
   }
   swapFirstGroups(uuid);
   return true;
}

bool UUID_Equal(const uint8_t a[16], const uint8_t b[16])
{
   return memcmp(a, b, 16) == 0;
}

UUIDStyle UUID_GetStyle(const uint8_t uuid[16])
{
   if (uuid[0] == UUID_LOCATION_MARKER_0 && uuid[1] == UUID_LOCATION_MARKER_1) {
      return UUID_STYLE_LOCATION;
   }
   switch (uuid[0]) {
   case 'R':
      return UUID_STYLE_RANDOM;
   case 'B':
      return UUID_STYLE_SERVER_FIRST;
   case 'P':
      return UUID_STYLE_SERVER_SECOND;
   default:
      return UUID_STYLE_OTHER;
   }
}

bool UUID_IsGeneratedByServer(const uint8_t uuid[16], uint8_t serverId)
{
   UUIDStyle s = UUID_GetStyle(uuid);
   return (s == UUID_STYLE_SERVER_FIRST || s == UUID_STYLE_SERVER_SECOND) && uuid[1] == serverId;
}

char *UUID_CreateRandom(void)
{
   return randomStyled(1, 0);
}

char *UUID_CreateRandomStyled(uint8_t serverId, int kind)
{
   return randomStyled(kind, serverId);
}

bool UUID_CreateRandomRFC4122V4(uint8_t uuid[16])
{
   if (!Random_Crypto(16, uuid)) {
      return false;
   }
   uuid[6] = uint8_t((uuid[6] & 0x0f) | 0x40);
   uuid[8] = uint8_t((uuid[8] & 0x3f) | 0x80);
   return true;
}

bool UUID_CreateRandomEFI(uint8_t uuid[16])
{
   if (!UUID_CreateRandomRFC4122V4(uuid)) {
      return false;
   }
   swapFirstGroups(uuid);
   return true;
}

char *UUID_CreateLocation(const char *path, int scheme)
{
   if (scheme < 0 || scheme > 2) {
      Warning("%s: Unknown scheme control value %d\n", "UUID_CreateLocation", scheme);
      return nullptr;
   }
   const char *hostId = UUIDGetHostId(scheme);
   char *canonical = realpath(path, nullptr);
   if (canonical == nullptr) {
      Log("UUID: couldn't get canonical path\n");
   }
   const char *hashed = canonical != nullptr ? canonical : path;
   VLK_SHA1_CTX ctx;
   VLK_SHA1Init(&ctx);
   VLK_SHA1Update(&ctx, reinterpret_cast<const uint8_t *>(hostId), strlen(hostId));
   VLK_SHA1Update(&ctx, reinterpret_cast<const uint8_t *>(hashed), strlen(hashed));
   uint8_t digest[20];
   VLK_SHA1Final(digest, &ctx);
   free(canonical);
   digest[0] = UUID_LOCATION_MARKER_0;
   digest[1] = UUID_LOCATION_MARKER_1;
   return UUID_ConvertToText(digest);
}

char *UUID_ProperHostUUID(void)
{
   uint32_t nameHash = 0;
   uint64_t hardwareId = 0;
   Hostinfo_MachineID(&nameHash, &hardwareId);
   uint8_t digest[20];
   VLK_SHA1_CTX ctx;
   VLK_SHA1Init(&ctx);
   if (hardwareId != 0) {
      VLK_SHA1Update(&ctx, reinterpret_cast<const uint8_t *>(&hardwareId), sizeof hardwareId);
   } else {
      VLK_SHA1Update(&ctx, reinterpret_cast<const uint8_t *>(&nameHash), sizeof nameHash);
   }
   VLK_SHA1Final(digest, &ctx);
   digest[0] = 'R';
   return UUID_ConvertToText(digest);
}

uint64_t WWNGEN_GenerateHostWwn(uint32_t id)
{
   return generateWwn(0, id);
}
uint64_t WWNGEN_GenerateUxWwn(uint32_t id)
{
   return generateWwn(1, id);
}
uint64_t WWNGEN_GenerateAdminWwn(uint32_t id)
{
   return generateWwn(2, id);
}

} // extern "C"
