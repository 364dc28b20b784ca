// The sorted name/value list of a disk descriptor.

#include "ddb.h"

#include "log.h"
#include "str.h"
#include "util.h"
#include "vlkAssert.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct DDBEntry {
   char *name;
   char *value;
   DDBEntry *next;
};

const DDBEntry *findEntry(const DDB *db, const char *name);

} // namespace

struct DDB {
   DDBEntry *head;
   uint32_t count;
};

namespace {

const DDBEntry *findEntry(const DDB *db, const char *name)
{
   for (const DDBEntry *e = db->head; e != nullptr; e = e->next) {
      const int cmp = strcmp(e->name, name);
      if (cmp == 0) {
         return e;
      }
      if (cmp > 0) {
         break;
      }
   }
   return nullptr;
}

void freeEntry(DDBEntry *e)
{
   free(e->name);
   free(e->value);
   free(e);
}

} // namespace

DDB *DDBCreate(void)
{
   return static_cast<DDB *>(Util_SafeCalloc(1, sizeof(DDB)));
}

void DDBDestroy(DDB *db)
{
   if (db == nullptr) {
      return;
   }
   DDBEntry *e = db->head;
   while (e != nullptr) {
      DDBEntry *next = e->next;
      freeEntry(e);
      e = next;
   }
   free(db);
}

void DDBSet(DDB *db, const char *name, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char *value = Str_Vasprintf(nullptr, fmt, ap);
   va_end(ap);
   VERIFY_MEM_ALLOC(value != nullptr);

   DDBEntry **link = &db->head;
   while (*link != nullptr) {
      DDBEntry *e = *link;
      const int cmp = strcmp(e->name, name);
      if (cmp == 0) {
         if (strcmp(e->value, value) != 0) {
            Log("DDB: \"%s\" = \"%s\" (was \"%s\")\n", name, value, e->value);
            free(e->value);
            e->value = value;
         } else {
            free(value);
         }
         return;
      }
      if (cmp > 0) {
         break;
      }
      link = &e->next;
   }
   VERIFY(db->count != UINT32_MAX);
   auto *entry = static_cast<DDBEntry *>(Util_SafeMalloc(sizeof(DDBEntry)));
   entry->name = Util_SafeStrdup(name);
   entry->value = value;
   entry->next = *link;
   *link = entry;
   db->count++;
}

char *DDBGet(const DDB *db, const char *name)
{
   if (db == nullptr) {
      return nullptr;
   }
   const DDBEntry *e = findEntry(db, name);
   return e != nullptr ? Util_SafeStrdup(e->value) : nullptr;
}

bool DDBGetUint32(const DDB *db, const char *name, uint32_t *value)
{
   const DDBEntry *e = db != nullptr ? findEntry(db, name) : nullptr;
   int parsed;
   if (e == nullptr || sscanf(e->value, "%d", &parsed) != 1) {
      return false;
   }
   *value = static_cast<uint32_t>(parsed);
   return true;
}

bool DDBGetUint64(const DDB *db, const char *name, uint64_t *value)
{
   const DDBEntry *e = db != nullptr ? findEntry(db, name) : nullptr;
   unsigned long parsed;
   if (e == nullptr || sscanf(e->value, "%lu", &parsed) != 1) {
      return false;
   }
   *value = parsed;
   return true;
}

void DDBEntryRemove(DDB *db, const char *name)
{
   for (DDBEntry **link = &db->head; *link != nullptr; link = &(*link)->next) {
      DDBEntry *e = *link;
      const int cmp = strcmp(e->name, name);
      if (cmp == 0) {
         *link = e->next;
         freeEntry(e);
         db->count--;
         return;
      }
      if (cmp > 0) {
         return;
      }
   }
}

char **DDBEnumerate(const DDB *db)
{
   if (db == nullptr) {
      return nullptr;
   }
   VERIFY(db->count != UINT32_MAX);
   auto **names = static_cast<char **>(Util_SafeCalloc(db->count + 1u, sizeof(char *)));
   size_t i = 0;
   for (const DDBEntry *e = db->head; e != nullptr; e = e->next) {
      names[i++] = Util_SafeStrdup(e->name);
   }
   return names;
}

bool DDBCompare(const DDB *a, const DDB *b)
{
   if (a == nullptr || b == nullptr || a->count != b->count) {
      return false;
   }
   const DDBEntry *x = a->head;
   const DDBEntry *y = b->head;
   for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
      if (strcmp(x->name, y->name) != 0 || strcmp(x->value, y->value) != 0) {
         return false;
      }
   }
   return x == nullptr && y == nullptr;
}

void DDBDumpToLog(const DDB *db)
{
   if (db == nullptr) {
      return;
   }
   for (const DDBEntry *e = db->head; e != nullptr; e = e->next) {
      Log("DDB: %20s = '%s'\n", e->name, e->value);
   }
}
