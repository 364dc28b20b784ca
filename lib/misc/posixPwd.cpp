// Posix_ wrappers of the password, group and mount entries, with their texts in UTF-8.

#include "posix.h"
#include "posixInternal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using vlk::posix::Native;
using vlk::posix::toUtf8;

namespace {

struct FreeDeleter {
   void operator()(char *p) const { free(p); }
};
using Owned = std::unique_ptr<char, FreeDeleter>;

// Converts every text; false when one has no UTF-8 form. Null texts stay null.
bool convertAll(const std::vector<const char *> &texts, std::vector<Owned> &out)
{
   out.clear();
   for (const char *t : texts) {
      if (t == nullptr) {
         out.emplace_back(nullptr);
         continue;
      }
      out.emplace_back(toUtf8(t));
      if (!out.back()) {
         return false;
      }
   }
   return true;
}

// Lays texts one after the other into a caller's buffer.
class BufferWriter {
public:
   BufferWriter(char *buf, size_t size) : buf_(buf), size_(size) {}

   // Room for count pointers at the start of what is left, aligned.
   char **pointers(size_t count)
   {
      size_t misalign = reinterpret_cast<uintptr_t>(buf_ + used_) % alignof(char *);
      size_t pad = misalign == 0 ? 0 : alignof(char *) - misalign;
      if (count > (size_ - used_) / sizeof(char *) ||
          pad + count * sizeof(char *) > size_ - used_) {
         return nullptr;
      }
      auto **p = reinterpret_cast<char **>(buf_ + used_ + pad);
      used_ += pad + count * sizeof(char *);
      return p;
   }

   // A copy of text, or null when it does not fit; a null text gives null and fits.
   bool copy(const char *text, char **where)
   {
      if (text == nullptr) {
         *where = nullptr;
         return true;
      }
      size_t n = strlen(text) + 1;
      if (n > size_ - used_) {
         return false;
      }
      memcpy(buf_ + used_, text, n);
      *where = buf_ + used_;
      used_ += n;
      return true;
   }

private:
   char *buf_;
   size_t size_;
   size_t used_ = 0;
};

// The static records and the texts they own.
struct PasswdRecord {
   struct passwd entry;
   std::vector<Owned> texts;
};

struct GroupRecord {
   struct group entry;
   std::vector<Owned> texts;
   std::vector<char *> members;
};

struct MountRecord {
   struct mntent entry;
   std::vector<Owned> texts;
};

struct passwd *fillPasswd(struct passwd *pw)
{
   static PasswdRecord *record = new PasswdRecord();
   if (pw == nullptr) {
      return nullptr;
   }
   std::vector<Owned> texts;
   if (!convertAll({pw->pw_name, pw->pw_passwd, pw->pw_gecos, pw->pw_dir, pw->pw_shell}, texts)) {
      errno = ENOMEM;
      return nullptr;
   }
   record->texts = std::move(texts);
   record->entry = *pw;
   record->entry.pw_name = record->texts[0].get();
   record->entry.pw_passwd = record->texts[1].get();
   record->entry.pw_gecos = record->texts[2].get();
   record->entry.pw_dir = record->texts[3].get();
   record->entry.pw_shell = record->texts[4].get();
   return &record->entry;
}

// Rewrites a reentrant password entry's texts into the caller's buffer.
int rewritePasswd(int rc, struct passwd *pw, char *buf, size_t size, struct passwd **ppw)
{
   if (rc != 0 || *ppw == nullptr) {
      return rc;
   }
   std::vector<Owned> texts;
   if (!convertAll({pw->pw_name, pw->pw_passwd, pw->pw_gecos, pw->pw_dir, pw->pw_shell}, texts)) {
      *ppw = nullptr;
      return ENOMEM;
   }
   BufferWriter writer(buf, size);
   char **fields[] = {&pw->pw_name, &pw->pw_passwd, &pw->pw_gecos, &pw->pw_dir, &pw->pw_shell};
   for (size_t i = 0; i < texts.size(); i++) {
      if (!writer.copy(texts[i].get(), fields[i])) {
         *ppw = nullptr;
         return ERANGE;
      }
   }
   return 0;
}

// The group's texts: name, password, then each member.
std::vector<const char *> groupTexts(const struct group *gr)
{
   std::vector<const char *> texts = {gr->gr_name, gr->gr_passwd};
   for (char **m = gr->gr_mem; m != nullptr && *m != nullptr; m++) {
      texts.push_back(*m);
   }
   return texts;
}

std::vector<const char *> mountTexts(const struct mntent *m)
{
   return {m->mnt_fsname, m->mnt_dir, m->mnt_type, m->mnt_opts};
}

} // namespace

extern "C" {

struct passwd *Posix_Getpwnam(const char *name)
{
   Native native(name);
   if (!native.ok()) {
      return nullptr;
   }
   return fillPasswd(getpwnam(native.get()));
}

struct passwd *Posix_Getpwuid(uid_t uid)
{
   return fillPasswd(getpwuid(uid));
}

struct passwd *Posix_Getpwent(void)
{
   return fillPasswd(getpwent());
}

void Posix_Endpwent(void)
{
   endpwent();
}

int Posix_Getpwnam_r(const char *name, struct passwd *pw, char *buf, size_t size,
                     struct passwd **ppw)
{
   Native native(name);
   if (!native.ok()) {
      *ppw = nullptr;
      return ERANGE;
   }
   int rc = getpwnam_r(native.get(), pw, buf, size, ppw);
   return rewritePasswd(rc, pw, buf, size, ppw);
}

int Posix_Getpwuid_r(uid_t uid, struct passwd *pw, char *buf, size_t size, struct passwd **ppw)
{
   int rc = getpwuid_r(uid, pw, buf, size, ppw);
   return rewritePasswd(rc, pw, buf, size, ppw);
}

struct group *Posix_Getgrnam(const char *name)
{
   static GroupRecord *record = new GroupRecord();
   Native native(name);
   if (!native.ok()) {
      return nullptr;
   }
   struct group *gr = getgrnam(native.get());
   if (gr == nullptr) {
      return nullptr;
   }
   std::vector<Owned> texts;
   if (!convertAll(groupTexts(gr), texts)) {
      errno = ENOMEM;
      return nullptr;
   }
   record->texts = std::move(texts);
   record->members.clear();
   for (size_t i = 2; i < record->texts.size(); i++) {
      record->members.push_back(record->texts[i].get());
   }
   record->members.push_back(nullptr);
   record->entry = *gr;
   record->entry.gr_name = record->texts[0].get();
   record->entry.gr_passwd = record->texts[1].get();
   record->entry.gr_mem = record->members.data();
   return &record->entry;
}

int Posix_Getgrnam_r(const char *name, struct group *gr, char *buf, size_t size, struct group **pgr)
{
   Native native(name);
   if (!native.ok()) {
      *pgr = nullptr;
      return ERANGE;
   }
   int rc = getgrnam_r(native.get(), gr, buf, size, pgr);
   if (rc != 0 || *pgr == nullptr) {
      return rc;
   }
   // Every text is copied out first, so the member array that glibc placed in buf may be
   // overwritten while the converted entry is laid out again.
   std::vector<Owned> texts;
   if (!convertAll(groupTexts(gr), texts)) {
      *pgr = nullptr;
      return ENOMEM;
   }
   BufferWriter writer(buf, size);
   size_t members = texts.size() - 2;
   char **memberArray = writer.pointers(members + 1);
   bool fits = memberArray != nullptr && writer.copy(texts[0].get(), &gr->gr_name) &&
               writer.copy(texts[1].get(), &gr->gr_passwd);
   for (size_t i = 0; fits && i < members; i++) {
      fits = writer.copy(texts[i + 2].get(), &memberArray[i]);
   }
   if (!fits) {
      *pgr = nullptr;
      return ERANGE;
   }
   memberArray[members] = nullptr;
   gr->gr_mem = memberArray;
   return 0;
}

int Posix_GetGroupList(const char *user, gid_t group, gid_t *groups, int *ngroups)
{
   Native native(user);
   if (!native.ok()) {
      // errno is ERANGE; the primary group alone stands in.
      bool room = *ngroups >= 1;
      if (room) {
         groups[0] = group;
      }
      *ngroups = 1;
      return room ? 1 : -1;
   }
   return getgrouplist(native.get(), group, groups, ngroups);
}

struct mntent *Posix_Getmntent(FILE *fp)
{
   static MountRecord *record = new MountRecord();
   struct mntent *m = getmntent(fp);
   if (m == nullptr) {
      return nullptr;
   }
   std::vector<Owned> texts;
   if (!convertAll(mountTexts(m), texts)) {
      errno = ENOMEM;
      return nullptr;
   }
   record->texts = std::move(texts);
   record->entry = *m;
   record->entry.mnt_fsname = record->texts[0].get();
   record->entry.mnt_dir = record->texts[1].get();
   record->entry.mnt_type = record->texts[2].get();
   record->entry.mnt_opts = record->texts[3].get();
   return &record->entry;
}

struct mntent *Posix_Getmntent_r(FILE *fp, struct mntent *m, char *buf, int size)
{
   if (getmntent_r(fp, m, buf, size) == nullptr) {
      return nullptr;
   }
   std::vector<Owned> texts;
   if (!convertAll(mountTexts(m), texts)) {
      errno = ENOMEM;
      return nullptr;
   }
   BufferWriter writer(buf, static_cast<size_t>(size));
   char **fields[] = {&m->mnt_fsname, &m->mnt_dir, &m->mnt_type, &m->mnt_opts};
   for (size_t i = 0; i < texts.size(); i++) {
      if (!writer.copy(texts[i].get(), fields[i])) {
         errno = ERANGE;
         return nullptr;
      }
   }
   return m;
}

} // extern "C"
