// Catalog lookups, translated-format checks and catalog paths.

#include "msgLocalize.h"
#include "msgfmt.h"
#include "preference.h"
#include "str.h"
#include "util.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Kind class of one conversion: what kind of argument it reads.
int kindOf(char lengthMod, char conversion)
{
   switch (conversion) {
   case 'd':
   case 'i':
   case 'o':
   case 'u':
   case 'x':
   case 'X':
      return lengthMod == 'l' || lengthMod == 'L' || lengthMod == 'j' || lengthMod == 'z' ||
                     lengthMod == 't'
                 ? MsgFmtKindInt64
                 : MsgFmtKindInt32;
   case 'c':
   case 'C':
      return MsgFmtKindInt32;
   case 'p':
      return MsgFmtKindPtr;
   case 'a':
   case 'A':
   case 'e':
   case 'E':
   case 'f':
   case 'F':
   case 'g':
   case 'G':
      return MsgFmtKindDouble;
   case 's':
      return lengthMod == 'l' ? MsgFmtKindWide : MsgFmtKindString8;
   case 'S':
      return MsgFmtKindWide;
   default:
      return -1; // %n and anything unknown
   }
}

struct Collect {
   std::map<int, int> kinds;
   bool bad = false;
};

int specFn(void *clientData, const char *pos, unsigned int posLen, const char *type,
           unsigned int typeLen)
{
   auto *c = static_cast<Collect *>(clientData);
   int position;
   int flags;
   int width;
   int precision;
   char lengthMod;
   char conversion;
   if (MsgFmt_ParseSpec(pos, posLen, type, typeLen, &position, &flags, &width, &precision,
                        &lengthMod, &conversion) != 0) {
      c->bad = true;
      return -1;
   }
   int kind = kindOf(lengthMod, conversion);
   if (kind < 0) {
      c->bad = true;
      return -1;
   }
   auto it = c->kinds.find(position);
   if (it != c->kinds.end() && it->second != kind) {
      c->bad = true;
      return -1;
   }
   c->kinds[position] = kind;
   return 0;
}

bool collect(const char *fmt, Collect *c)
{
   return MsgFmt_Parse(nullptr, specFn, c, fmt) == 0 && !c->bad;
}

bool safeName(const char *s)
{
   return s != nullptr && *s != '\0' && strchr(s, '/') == nullptr && strstr(s, "..") == nullptr;
}

} // namespace

const char *MsgLocalizeLookup(Dictionary *catalog, const char *id)
{
   if (catalog == nullptr) {
      return nullptr;
   }
   const char *none = nullptr;
   const void *v = Dictionary_Get(catalog, &none, DictTypeString, id);
   return v != nullptr ? *static_cast<const char *const *>(v) : nullptr;
}

bool MsgLocalizeFormatsCompatible(const char *defaultFmt, const char *translated)
{
   Collect d;
   Collect t;
   if (!collect(defaultFmt, &d) || !collect(translated, &t)) {
      return false;
   }
   for (const auto &[position, kind] : t.kinds) {
      auto it = d.kinds.find(position);
      if (it == d.kinds.end() || it->second != kind) {
         return false;
      }
   }
   return true;
}

char *MsgLocalizeCatalogPath(const char *locale, const char *name, const char *dir)
{
   // Names come from the environment and the program: refuse any that could leave the tree.
   if (!safeName(locale) || !safeName(name)) {
      return nullptr;
   }
   if (dir != nullptr) {
      return Str_SafeAsprintf(nullptr, "%s%smessages%s%s%s%s.%s", dir, "/", "/", locale, "/", name,
                              "vlkmsg");
   }
   char *libdir = PreferenceGetLibDir();
   if (libdir == nullptr || *libdir == '\0') {
      free(libdir);
      return nullptr;
   }
   char *path = Str_SafeAsprintf(nullptr, "%s/messages/%s/%s.vlkmsg", libdir, locale, name);
   free(libdir);
   return path;
}
