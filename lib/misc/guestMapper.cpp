// Mapping guest short names to families, version rows and identifiers.

#include "guestMapper.h"

#include "guestOSInt.h"
#include "str.h"
#include "util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

#include "guestOSIds.inc"
#include "guestOSTable.inc"

// The families in key order without regard to case (an all-zero entry follows them).
const GuestFamily *const distroList = kDistroList;
// The subtracted 1 leaves the all-zero end entry out of the count, so searches and walks never
// treat it as a family.
constexpr uint32_t distroListLength = sizeof kDistroList / sizeof kDistroList[0] - 1;
static_assert(distroListLength == 97, "the family table");

constexpr size_t kShortNameMax = 128;
constexpr size_t kWindowsSuffixBuffer = 16; // a suffix of 16 characters or more is another shape
// The cap is tested before each multiplication, so the largest value formed is 99,999,999 * 10 + 9
// = 999,999,999, which fits in int32_t.
constexpr int32_t kNumberCap = 100000000;

// Version parts read from a name; -1 means the name gave no such part. Parsing leaves third at -1
// and sets minor for twoDigit families.
struct ParsedVersion {
   int32_t major;
   int32_t minor;
   int32_t third;
   uint32_t flags;
};

bool startsWithNoCase(const char *s, const char *prefix)
{
   return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// The length test must come first: with a suffix longer than s, s + n - m would point before the
// string.
bool endsWithNoCase(const char *s, const char *suffix)
{
   const size_t n = strlen(s);
   const size_t m = strlen(suffix);
   return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

// The decimal number at s (capped, so a long run of digits cannot overflow), or -1.
int32_t numberAt(const char *s)
{
   if (!isdigit(static_cast<unsigned char>(*s))) {
      return -1;
   }
   int32_t n = 0;
   for (; isdigit(static_cast<unsigned char>(*s)); s++) {
      n = n >= kNumberCap ? kNumberCap : n * 10 + (*s - '0');
   }
   return n;
}

// Drops one trailing "-64" or "-32" and compares the whole rest, so "abc-64" equals key "abc"
// while "abc5" does not. The sign of the result steers the search in findFamily.
int compareExact(const char *name, const char *key)
{
   std::string base(name);
   const size_t dash = base.rfind('-');
   if (dash != std::string::npos && (strcasecmp(base.c_str() + dash, "-64") == 0 ||
                                     strcasecmp(base.c_str() + dash, "-32") == 0)) {
      base.resize(dash);
   }
   return strcasecmp(base.c_str(), key);
}

// Whatever follows the key is ignored, so version digits and a width suffix do not affect the
// match.
int comparePrefix(const char *name, const char *key)
{
   return strncasecmp(name, key, strlen(key));
}

// Windows names: "windows", one to four digits, a suffix, and nothing or "-64".
int compareWindows(const char *name, const char *familySuffix)
{
   const int head = strncasecmp(name, "windows", 7);
   if (head != 0) {
      // The sign is passed on so that the binary search still moves the right way for names
      // outside the Windows group.
      return head;
   }
   const char *p = name + 7;
   size_t digits = 0;
   while (isdigit(static_cast<unsigned char>(p[digits]))) {
      digits++;
   }
   if (digits < 1 || digits > 4) {
      return 1;
   }
   p += digits;
   std::string suffix(p);
   if (endsWithNoCase(suffix.c_str(), "-64")) {
      // Cuts the three characters of "-64". For "windows2019srv-64" the four digits are skipped,
      // "srv-64" becomes "srv", and that is compared with the family's suffix.
      suffix.resize(suffix.size() - 3);
   }
   if (suffix.size() >= kWindowsSuffixBuffer || suffix.find('-') != std::string::npos) {
      return 1;
   }
   // The suffixes sort as "", "srv", "srvNext", so the search needs the Windows families in that
   // order in the table.
   return strcasecmp(suffix.c_str(), familySuffix);
}

// Returns 0 for a match, a negative value when the name sorts before the family and a positive one
// when it sorts after it.
int compareFamily(const GuestFamily &f, const char *name, bool exactProbe)
{
   if (exactProbe) {
      return compareExact(name, f.key);
   }
   switch (f.kind) {
   case GuestFamilyKind::exact:
      return compareExact(name, f.key);
   case GuestFamilyKind::prefix:
   case GuestFamilyKind::twoDigit:
      return comparePrefix(name, f.key);
   case GuestFamilyKind::windows:
      return compareWindows(name, "");
   case GuestFamilyKind::windowsServer:
      return compareWindows(name, "srv");
   case GuestFamilyKind::windowsNextServer:
      return compareWindows(name, "srvNext");
   }
   return 1;
}

// Binary search over the family table; it relies on the table's order agreeing with the signs that
// compareFamily returns. Returns null when nothing matches.
const GuestFamily *findFamily(const char *name)
{
   int lo = 0;
   // The bounds are signed because hi becomes -1 when a name sorts before entry 0, which ends the
   // loop.
   int hi = static_cast<int>(distroListLength) - 1;
   bool first = true;
   while (lo <= hi) {
      const int mid = (lo + hi) / 2;
      const GuestFamily &f = distroList[mid];
      const int cmp = compareFamily(f, name, first);
      first = false;
      if (cmp == 0) {
         return &f;
      }
      if (cmp < 0) {
         hi = mid - 1;
      } else {
         lo = mid + 1;
      }
   }
   return nullptr;
}

// Expects a name that findFamily matched to f, since the number is read at a fixed distance into
// the name without checking its length.
ParsedVersion parse(const GuestFamily &f, const char *name)
{
   const bool arm = startsWithNoCase(name, "arm-");
   // A name without "-64" counts as 32-bit, whether or not it ends in "-32".
   const bool is64 = endsWithNoCase(name, "-64");
   ParsedVersion v{-1, -1, -1,
                   (arm ? GUEST_FLAG_ARM : GUEST_FLAG_X86) |
                       (is64 ? GUEST_FLAG_64BIT : GUEST_FLAG_32BIT)};
   switch (f.kind) {
   case GuestFamilyKind::exact:
   case GuestFamilyKind::prefix:
      // After an exact key comes either the end of the name or a dash, so numberAt gives -1 and
      // chooseRow normally takes its fallback.
      v.major = numberAt(name + strlen(f.key));
      break;
   case GuestFamilyKind::windows:
   case GuestFamilyKind::windowsServer:
   case GuestFamilyKind::windowsNextServer:
      v.flags = GUEST_FLAG_X86 | (is64 ? GUEST_FLAG_64BIT : GUEST_FLAG_32BIT);
      v.major = numberAt(name + 7);
      break;
   case GuestFamilyKind::twoDigit: {
      // These families are 64-bit even when the name carries no suffix; without this, chooseRow
      // would look for 32-bit rows.
      v.flags = (arm ? GUEST_FLAG_ARM : GUEST_FLAG_X86) | GUEST_FLAG_64BIT;
      const int32_t n = numberAt(name + strlen(f.key));
      // The last digit is the minor: 65 gives 6 and 5, 106 gives 10 and 6, a lone 7 gives 7 and 0,
      // and no number gives 0 and 0.
      v.major = n < 0 ? 0 : (n >= 10 ? n / 10 : n);
      v.minor = n < 0 ? 0 : (n >= 10 ? n % 10 : 0);
      break;
   }
   }
   return v;
}

// Picks the last row of the requested width that the version reaches, so rows must be listed in
// ascending order. With majors 5, 7 and 9, a request for 8 yields 7, and a request for 4 yields
// the fallback 5. Returns null when no row has that width.
const GuestVersionRow *chooseRow(const GuestFamily &f, const ParsedVersion &v)
{
   const GuestVersionRow *chosen = nullptr;
   const GuestVersionRow *fallback = nullptr;
   for (const GuestVersionRow *r = f.rows; r->major != -1; r++) {
      if ((r->flags & GUEST_FLAG_WIDTH_MASK) != (v.flags & GUEST_FLAG_WIDTH_MASK)) {
         continue;
      }
      if (fallback == nullptr) {
         fallback = r;
      }
      // A zero minor or third in the row places no demand on the name, so a name with just a
      // major, whose other parts are -1, can still match.
      if (v.major >= r->major && (r->minor == 0 || v.minor >= r->minor) &&
          (r->third == 0 || v.third >= r->third)) {
         chosen = r;
      }
   }
   return chosen != nullptr ? chosen : fallback;
}

// Builds the short name from the table row, not from the caller's text, so a looked-up name comes
// back in the table's spelling and with the chosen row's version.
std::string formatRow(const GuestFamily &f, const GuestVersionRow &r)
{
   const bool is64 = (r.flags & GUEST_FLAG_WIDTH_MASK) == GUEST_FLAG_64BIT;
   const char *suffix = is64 && f.append64 ? "-64" : (!is64 && f.append32 ? "-32" : "");
   char buf[kShortNameMax + 1];
   switch (f.kind) {
   case GuestFamilyKind::exact:
      Str_Snprintf(buf, sizeof buf, "%s%s", f.key, suffix);
      break;
   case GuestFamilyKind::prefix:
      if (r.major > 0) {
         Str_Snprintf(buf, sizeof buf, "%s%d%s", f.key, r.major, suffix);
      } else {
         Str_Snprintf(buf, sizeof buf, "%s%s", f.key, suffix);
      }
      break;
   // Returns early without a width suffix. A row 6.5 appends "65" and a row 7.0 appends just "7",
   // since zero parts are left out.
   case GuestFamilyKind::twoDigit: {
      std::string s = f.key;
      if (r.major > 0) {
         s += std::to_string(r.major);
      }
      if (r.minor > 0) {
         s += std::to_string(r.minor);
      }
      return s;
   }
   case GuestFamilyKind::windows:
      if (is64) {
         Str_Snprintf(buf, sizeof buf, "%s%d-64", "windows", r.major);
      } else {
         Str_Snprintf(buf, sizeof buf, "%s%d", "windows", r.major);
      }
      break;
   case GuestFamilyKind::windowsServer:
      Str_Snprintf(buf, sizeof buf, "%s%dsrv-64", "windows", r.major);
      break;
   case GuestFamilyKind::windowsNextServer:
      Str_Snprintf(buf, sizeof buf, "%s%dsrvNext-64", "windows", r.major);
      break;
   }
   return buf;
}

// The caller owns the result. shortName and family are fresh copies, while toolsImage is the
// table's own pointer and must not be freed.
GuestInfo *makeInfo(const GuestFamily &f, const GuestVersionRow &r)
{
   auto *info = static_cast<GuestInfo *>(Util_SafeCalloc(1, sizeof(GuestInfo)));
   info->shortName = Util_SafeStrdup(formatRow(f, r).c_str());
   info->family = Util_SafeStrdup(f.key);
   info->major = r.major;
   info->minor = r.minor;
   info->third = r.third;
   info->flags = r.flags;
   info->guestOSID = r.guestOSID;
   info->toolsImage = r.toolsImage;
   return info;
}

// Writes *family only after finding a family that has rows. The result can still be null after
// that, so callers must test the row and not the family.
const GuestVersionRow *matchRow(const char *shortName, const GuestFamily **family)
{
   if (shortName == nullptr) {
      return nullptr;
   }
   const GuestFamily *f = findFamily(shortName);
   if (f == nullptr || f->rows == nullptr || f->rows[0].major == -1) {
      return nullptr;
   }
   *family = f;
   return chooseRow(*f, parse(*f, shortName));
}

} // namespace

// The position of the next row to hand out; zeros mean the first row of the first family.
struct GuestInfoIterator {
   uint32_t family;
   uint32_t row;
};

GuestInfo *GuestMapper_GetMatchingGuestInfo(const char *shortName)
{
   const GuestFamily *f = nullptr;
   const GuestVersionRow *r = matchRow(shortName, &f);
   return r != nullptr ? makeInfo(*f, *r) : nullptr;
}

// Goes through the same matching as GuestMapper_GetMatchingGuestInfo but allocates no GuestInfo;
// -1 stands for a null or unmatched name.
int32_t GuestMapper_GetGuestIDByName(const char *shortName)
{
   const GuestFamily *f = nullptr;
   const GuestVersionRow *r = matchRow(shortName, &f);
   return r != nullptr ? r->guestOSID : -1;
}

// A linear scan in table order, so when several rows share an identifier the first one supplies
// the name and tools image.
GuestInfo *GuestMapper_GetGuestInfoByID(int32_t guestOSID)
{
   for (uint32_t i = 0; i < distroListLength; i++) {
      const GuestFamily &f = distroList[i];
      for (const GuestVersionRow *r = f.rows; r->major != -1; r++) {
         if (r->guestOSID == guestOSID) {
            return makeInfo(f, *r);
         }
      }
   }
   return nullptr;
}

GuestInfoIterator *GuestMapper_CreateGuestInfoIterator(void)
{
   return static_cast<GuestInfoIterator *>(Util_SafeCalloc(1, sizeof(GuestInfoIterator)));
}

// Returns one newly allocated GuestInfo per call, to be released with
// GuestMapper_DestroyGuestInfo. At the end it returns null, and keeps doing so on further calls.
GuestInfo *GuestMapper_NextGuestInfo(GuestInfoIterator *iterator)
{
   while (iterator->family < distroListLength) {
      const GuestFamily &f = distroList[iterator->family];
      const GuestVersionRow &r = f.rows[iterator->row];
      if (r.major != -1) {
         // Advances before returning, so the next call resumes at the following row or at the end
         // marker that moves it to the next family.
         iterator->row++;
         return makeInfo(f, r);
      }
      iterator->family++;
      iterator->row = 0;
   }
   return nullptr;
}

void GuestMapper_DestroyGuestInfoIterator(GuestInfoIterator *iterator)
{
   free(iterator);
}

void GuestMapper_DestroyGuestInfo(GuestInfo *info)
{
   if (info == nullptr) {
      return;
   }
   // Frees just the two strings that makeInfo duplicated, then the structure.
   free(info->shortName);
   free(info->family);
   free(info);
}
