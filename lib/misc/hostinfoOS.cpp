// Operating-system detection: the full name, the short guest-style name and the detailed-data
// string, from uname, os-release, the lsb_release tool and the distributions' release files.

#include "err.h"
#include "hostinfo.h"
#include "hostinfoInt.h"
#include "log.h"
#include "stdioLine.h"
#include "util.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kFieldBytes = 1024;
constexpr size_t kShortNameBytes = 128;
constexpr size_t kFullNameBytes = 512;
constexpr size_t kDetailedDataBytes = 10240;
constexpr size_t kDistroLineBytes = 1024;
// Release files are a few hundred bytes; a larger one is not read into memory.
constexpr off_t kDistroFileMaxBytes = 1 << 20;

#if defined(__x86_64__) || defined(__i386__)
constexpr const char kArchitecture[] = "X86";
#elif defined(__aarch64__) || defined(__arm__)
constexpr const char kArchitecture[] = "Arm";
#else
constexpr const char kArchitecture[] = "Other";
#endif

struct DetailedDataField {
   const char *name;
   char value[kFieldBytes];
};

// Field order is the order of the detailed-data string; the null name ends the table.
DetailedDataField detailedDataFields[] = {
    {"architecture", {}},      {"bitness", {}},    {"buildNumber", {}},   {"cpeString", {}},
    {"distroAddlVersion", {}}, {"distroName", {}}, {"distroVersion", {}}, {"familyName", {}},
    {"kernelVersion", {}},     {"prettyName", {}}, {nullptr, {}},
};

enum FieldIndex {
   kFieldArchitecture,
   kFieldBitness,
   kFieldBuildNumber,
   kFieldCpeString,
   kFieldDistroAddlVersion,
   kFieldDistroName,
   kFieldDistroVersion,
   kFieldFamilyName,
   kFieldKernelVersion,
   kFieldPrettyName,
};

char hostinfoCachedOSName[kShortNameBytes];
char hostinfoCachedOSFullName[kFullNameBytes];
char hostinfoCachedDetailedData[kDetailedDataBytes];
bool hostinfoCacheValid = false;
std::mutex cacheLock; // guards the names, the detailed data and the valid flag

const char *const osReleaseKeys[] = {
    "PRETTY_NAME=", "NAME=", "VERSION_ID=", "BUILD_ID=", "VERSION=", "CPE_NAME="};
enum { kOsPrettyName, kOsName, kOsVersionId, kOsBuildId, kOsVersion, kOsCpeName, kOsKeys };

const char *const lsbKeys[] = {
    "DISTRIB_ID=", "DISTRIB_RELEASE=", "DISTRIB_CODENAME=", "DISTRIB_DESCRIPTION="};
constexpr size_t kLsbKeys = VLK_ARRAYSIZE(lsbKeys);
// The tool's answers fill three of them (no codename).
constexpr int kLsbToolKeys = 3;

const char *const distroReleaseFiles[] = {
    "/etc/altlinux-release",
    "/etc/annvix-release",
    "/etc/arch-release",
    "/etc/arklinux-release",
    "/etc/asianux-release",
    "/etc/aurox-release",
    "/etc/blackcat-release",
    "/etc/cobalt-release",
    "/etc/centos-release",
    "/etc/conectiva-release",
    "/etc/debian_release",
    "/etc/debian_version",
    "/etc/fedora-release",
    "/etc/gentoo-release",
    "/etc/immunix-release",
    "/etc/knoppix_version",
    "/etc/lfs-release",
    "/etc/linuxppc-release",
    "/etc/mandrakelinux-release",
    "/etc/mandrake-release",
    "/etc/mandriva-release",
    "/etc/mklinux-release",
    "/etc/nld-release",
    "/etc/oracle-release",
    "/etc/lsb-release",
    "/etc/pld-release",
    "/etc/redhat-release",
    "/etc/redhat_version",
    "/etc/slackware-release",
    "/etc/slackware-version",
    "/etc/e-smith-release",
    "/etc/release",
    "/etc/sun-release",
    "/etc/novell-release",
    "/etc/sles-release",
    "/etc/SuSE-release",
    "/etc/tinysofa-release",
    "/etc/turbolinux-release",
    "/etc/ultrapenguin-release",
    "/etc/UnitedLinux-release",
    "/etc/va-release",
    "/etc/yellowdog-release",
};

enum class ShortRule {
   Plain,       // the name as it stands
   Amazon,      // name and v, at least 2
   AboveTwo,    // name and v when v > 2
   AboveFive,   // name and v when v > 5
   Debian,      // name and v when v > 4, else "debian4"
   RedHat,      // "rhel"[v] for enterprise names, else "redhat"
   OracleLinux, // name and v when v is not 0
   Suse,        // the SUSE sub-tables
};

struct ShortNameRow {
   const char *match;
   const char *name;
   ShortRule rule;
};

const ShortNameRow distroShortNames[] = {
    {"almalinux", "almaLinux", ShortRule::Plain},
    {"amazon", "amazonlinux", ShortRule::Amazon},
    {"annvix", "Annvix", ShortRule::Plain},
    {"arch", "Arch", ShortRule::Plain},
    {"arklinux", "Arklinux", ShortRule::Plain},
    {"asianux", "asianux", ShortRule::AboveTwo},
    {"aurox", "Aurox", ShortRule::Plain},
    {"black cat", "BlackCat", ShortRule::Plain},
    {"centos", "centos", ShortRule::AboveFive},
    {"cobalt", "Cobalt", ShortRule::Plain},
    {"conectiva", "Conectiva", ShortRule::Plain},
    {"debian", "debian", ShortRule::Debian},
    {"red hat", "redhat", ShortRule::RedHat},
    {"enterprise linux", "oraclelinux", ShortRule::OracleLinux},
    {"fedora", "Fedora", ShortRule::Plain},
    {"gentoo", "Gentoo", ShortRule::Plain},
    {"immunix", "Immunix", ShortRule::Plain},
    {"linux-from-scratch", "Linux-From-Scratch", ShortRule::Plain},
    {"linux-ppc", "Linux-PPC", ShortRule::Plain},
    {"mandrake", "mandrake", ShortRule::Plain},
    {"mandriva", "mandriva", ShortRule::Plain},
    {"mklinux", "MkLinux", ShortRule::Plain},
    {"opensuse", "opensuse", ShortRule::Plain},
    {"oracle", "oraclelinux", ShortRule::OracleLinux},
    {"pld", "PLD", ShortRule::Plain},
    {"rocky linux", "rockyLinux", ShortRule::Plain},
    {"slackware", "Slackware", ShortRule::Plain},
    {"sme server", "SMEServer", ShortRule::Plain},
    {"suse", "suse", ShortRule::Suse},
    {"tiny sofa", "Tiny Sofa", ShortRule::Plain},
    {"turbolinux", "turbolinux", ShortRule::Plain},
    {"ubuntu", "ubuntu", ShortRule::Plain},
    {"ultra penguin", "UltraPenguin", ShortRule::Plain},
    {"united linux", "UnitedLinux", ShortRule::Plain},
    {"va linux", "VALinux", ShortRule::Plain},
    {"yellow dog", "Yellow Dog", ShortRule::Plain},
};

struct SubName {
   const char *match;
   const char *name;
};

const SubName suseEnterpriseNames[] = {
    {"desktop 10", "sles10"},
    {"desktop 11", "sles11"},
    {"desktop 12", "sles12"},
    {"desktop 15", "sles15"},
    {"desktop 16", "sles16"},
    {"server 10", "sles10"},
    {"server 11", "sles11"},
    {"server 12", "sles12"},
    {"server 15", "sles15"},
    {"server 16", "sles16"},
    {"server for sap applications 12", "sles12"},
};

const SubName suseOtherNames[] = {
    {"sun", "sjds"},
    {"novell", "nld9"},
};

// One source's values: entry i for key i (null when absent), the last entry its long text.
using DistroList = std::vector<std::unique_ptr<std::string>>;

// Copies text into a fixed field, truncated to fit.
void copyField(char *dst, size_t size, const std::string &text)
{
   snprintf(dst, size, "%s", text.c_str());
}

void setField(FieldIndex i, const std::string &text)
{
   copyField(detailedDataFields[i].value, kFieldBytes, text);
}

struct FdFile {
   void operator()(FILE *f) const { fclose(f); }
};

std::unique_ptr<DistroList> HostinfoReadDistroFile(bool osReleaseMode, const char *path,
                                                   const char *const *keys, size_t numKeys)
{
   const std::string full = hostinfo::SystemPath(path);
   int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return nullptr;
   }
   struct stat st;
   if (fstat(fd, &st) < 0) {
      Warning("%s: could not stat file '%s': %d\n", __FUNCTION__, path, errno);
      close(fd);
      return nullptr;
   }
   if (st.st_size <= 0) {
      Warning("%s: Cannot work with empty file.\n", __FUNCTION__);
      close(fd);
      return nullptr;
   }
   if (st.st_size > kDistroFileMaxBytes) {
      Warning("%s: could not read file '%s': %d\n", __FUNCTION__, path, EFBIG);
      close(fd);
      return nullptr;
   }
   std::string content(static_cast<size_t>(st.st_size), '\0');
   ssize_t n = read(fd, &content[0], content.size());
   if (n != st.st_size) {
      Warning("%s: could not read file '%s': %d\n", __FUNCTION__, path, errno);
      close(fd);
      return nullptr;
   }
   FILE *raw = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "r") : nullptr;
   if (raw == nullptr) {
      Warning("%s: fdopen conversion failed.\n", __FUNCTION__);
      close(fd);
      return nullptr;
   }
   std::unique_ptr<FILE, FdFile> f(raw);

   auto list = std::make_unique<DistroList>(numKeys + 1);
   std::string longText;
   char line[kDistroLineBytes];
   while (fgets(line, sizeof line, f.get()) != nullptr) {
      for (size_t i = 0; i < numKeys; i++) {
         size_t keyLen = strlen(keys[i]);
         if (strncmp(line, keys[i], keyLen) != 0) {
            continue;
         }
         const char *value = line + keyLen;
         const char *end;
         if (*value == '"') {
            value++;
            end = strrchr(value, '"');
            if (end == nullptr) {
               Warning("%s: Invalid os-release file.", __FUNCTION__);
               return nullptr;
            }
         } else {
            end = strchr(value, '\n');
            if (end == nullptr) {
               Warning("%s: os-release file line too long.", __FUNCTION__);
               return nullptr;
            }
         }
         std::string v(value, static_cast<size_t>(end - value));
         if (!longText.empty()) {
            longText += ' ';
         }
         longText += v;
         (*list)[i] = std::make_unique<std::string>(v);
      }
   }
   if (ferror(f.get())) {
      Warning("%s: Error occurred while reading '%s'\n", __FUNCTION__, path);
      return nullptr;
   }
   if (longText.empty()) {
      if (osReleaseMode) {
         return nullptr;
      }
      longText = content;
   }
   (*list)[numKeys] = std::make_unique<std::string>(longText);
   return list;
}

// Drops root for the command when the process runs as root; restored on destruction.
class RealUserForCommand {
 public:
   RealUserForCommand() : root_(geteuid() == 0)
   {
      if (root_ && seteuid(getuid()) != 0) {
         root_ = false;
      }
   }
   RealUserForCommand(const RealUserForCommand &) = delete;
   RealUserForCommand &operator=(const RealUserForCommand &) = delete;
   ~RealUserForCommand()
   {
      if (root_ && seteuid(0) != 0) {
         Warning("HOSTINFO: cannot return to the super user: %s\n", Err_Errno2String(errno));
      }
   }

 private:
   bool root_;
};

// The command's output with line ends dropped; null on failure or empty output.
std::unique_ptr<std::string> HostinfoReadCommandOutput(const std::string &command)
{
   RealUserForCommand user;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      Warning("Unable to get output of command \"%s\"\n", command.c_str());
      return nullptr;
   }
   auto out = std::make_unique<std::string>();
   bool failed = false;
   for (;;) {
      char *line = nullptr;
      size_t len = 0;
      StdIO_Status st = StdIO_ReadNextLine(p, &line, 0, &len);
      if (st == StdIO_EOF) {
         break;
      }
      if (st == StdIO_Error) {
         failed = true;
         break;
      }
      out->append(line, len);
      free(line);
   }
   pclose(p);
   if (failed || out->empty()) {
      return nullptr;
   }
   return out;
}

// A leading double quote is dropped and the text cut at the next one.
void stripQuotes(std::string *s)
{
   if (!s->empty() && (*s)[0] == '"') {
      s->erase(0, 1);
      size_t q = s->find('"');
      if (q != std::string::npos) {
         s->erase(q);
      }
   }
}

std::unique_ptr<std::string> lsbReleaseOutput(const char *option)
{
   std::string tool = hostinfo::SystemPath("/usr/bin/lsb_release");
   std::string command = tool == "/usr/bin/lsb_release" ? tool : "'" + tool + "'";
   command += " ";
   command += option;
   command += " 2>/dev/null";
   auto out = HostinfoReadCommandOutput(command);
   if (out) {
      stripQuotes(out.get());
   }
   return out;
}

int score(const DistroList *list, size_t count)
{
   if (list == nullptr) {
      return -1;
   }
   int n = 0;
   for (size_t i = 0; i < count; i++) {
      n += (*list)[i] ? 1 : 0;
   }
   return n;
}

// What lsb_release (or a release file with its keys) says, when it could outscore os-release's
// osScore (os-release wins ties): each run of the tool starts a script, three of them a process.
std::unique_ptr<DistroList> lsbData(int osScore)
{
   if (osScore >= static_cast<int>(kLsbKeys) ||
       access(hostinfo::SystemPath("/usr/bin/lsb_release").c_str(), X_OK) != 0) {
      return nullptr;
   }
   auto desc = lsbReleaseOutput("-sd");
   if (desc) {
      if (osScore >= kLsbToolKeys) {
         return nullptr;
      }
      auto list = std::make_unique<DistroList>(kLsbKeys + 1);
      (*list)[0] = lsbReleaseOutput("-si");
      (*list)[1] = lsbReleaseOutput("-sr");
      (*list)[3] = std::make_unique<std::string>(*desc);
      (*list)[4] = std::move(desc);
      return list;
   }
   for (const char *path : distroReleaseFiles) {
      auto list = HostinfoReadDistroFile(false, path, lsbKeys, kLsbKeys);
      if (list) {
         return list;
      }
   }
   return nullptr;
}

std::string format(const char *fmt, ...) VLK_PRINTF(1, 2);

std::string format(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char buf[kFieldBytes];
   vsnprintf(buf, sizeof buf, fmt, args);
   va_end(args);
   return buf;
}

bool HostinfoShortNameFromDistro(const std::string &longName, const std::string *version,
                                 std::string *shortName)
{
   unsigned v = 0;
   if (version != nullptr) {
      if (sscanf(version->c_str(), "%u", &v) != 1) {
         v = 0;
      }
   } else {
      const char *p = longName.c_str();
      while (*p != '\0' && !isdigit(static_cast<unsigned char>(*p))) {
         p++;
      }
      if (*p == '\0' || sscanf(p, "%u", &v) != 1) {
         v = 0;
      }
   }
   std::string lower = longName;
   std::transform(lower.begin(), lower.end(), lower.begin(),
                  [](unsigned char c) { return static_cast<char>(tolower(c)); });
   auto has = [&lower](const char *text) { return lower.find(text) != std::string::npos; };
   auto withNumber = [](const char *name, unsigned n) { return format("%s%s%u", "", name, n); };

   for (const ShortNameRow &row : distroShortNames) {
      if (!has(row.match)) {
         continue;
      }
      switch (row.rule) {
      case ShortRule::Plain:
         *shortName = format("%s%s", "", row.name);
         break;
      case ShortRule::Amazon:
         *shortName = withNumber(row.name, v < 2 ? 2 : v);
         break;
      case ShortRule::AboveTwo:
         *shortName = v > 2 ? withNumber(row.name, v) : row.name;
         break;
      case ShortRule::AboveFive:
         *shortName = v > 5 ? withNumber(row.name, v) : row.name;
         break;
      case ShortRule::Debian:
         *shortName = v > 4 ? withNumber(row.name, v) : "debian4";
         break;
      case ShortRule::RedHat:
         if (has("enterprise")) {
            *shortName = v != 0 ? withNumber("rhel", v) : "rhel";
         } else {
            *shortName = row.name;
         }
         break;
      case ShortRule::OracleLinux:
         *shortName = v != 0 ? withNumber(row.name, v) : row.name;
         break;
      case ShortRule::Suse: {
         const SubName *begin = has("enterprise") ? suseEnterpriseNames : suseOtherNames;
         const SubName *end =
             has("enterprise") ? std::end(suseEnterpriseNames) : std::end(suseOtherNames);
         *shortName = has("enterprise") ? "sles" : "suse";
         for (const SubName *s = begin; s != end; s++) {
            if (has(s->match)) {
               *shortName = s->name;
               break;
            }
         }
         break;
      }
      }
      return true;
   }
   return false;
}

void HostinfoGenericLinuxNames(std::string *longName, std::string *shortName)
{
   int major = Hostinfo_OSVersion(0);
   int minor = Hostinfo_OSVersion(1);
   const char *l = nullptr;
   const char *s = nullptr;
   switch (major) {
   case 1:
      l = "Other OSes", s = "other";
      break;
   case 2:
      if (minor <= 3) {
         l = "Other OSes", s = "other";
      } else if (minor <= 5) {
         l = "Other Linux 2.4.x kernel", s = "other24xlinux";
      } else {
         l = "Other Linux 2.6.x kernel", s = "other26xlinux";
      }
      break;
   case 3:
      l = "Other Linux 3.x kernel", s = "other3xlinux";
      break;
   case 4:
      l = "Other Linux 4.x kernel", s = "other4xlinux";
      break;
   case 5:
      l = "Other Linux 5.x kernel", s = "other5xlinux";
      break;
   case 6:
      l = "Other Linux 6.x kernel", s = "other6xlinux";
      break;
   default:
      break;
   }
   if (l == nullptr) {
      if (longName != nullptr) {
         *longName = format("Other Linux %d.%d kernel", major, minor);
      }
      *shortName = "other5xlinux";
      return;
   }
   if (longName != nullptr) {
      *longName = l;
   }
   *shortName = s;
}

// Stores the names once; later detections never replace them. Called with cacheLock held.
void HostinfoCacheOSNames(const char *shortName, const char *fullName)
{
   std::string full = fullName;
   if (!full.empty() && full.back() == '\n') {
      full.pop_back();
   }
   if (!hostinfoCacheValid) {
      copyField(hostinfoCachedOSName, sizeof hostinfoCachedOSName, shortName);
      copyField(hostinfoCachedOSFullName, sizeof hostinfoCachedOSFullName, full);
      hostinfoCacheValid = true;
   }
}

// Formats into a buffer of size bytes; false when the text does not fit.
bool fits(char *dst, size_t size, const char *fmt, ...) VLK_PRINTF(3, 4);

bool fits(char *dst, size_t size, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int n = vsnprintf(dst, size, fmt, args);
   va_end(args);
   return n >= 0 && static_cast<size_t>(n) < size;
}

const char *bitnessSuffix()
{
   return Hostinfo_GetSystemBitness() == 64 ? "-64" : "";
}

bool HostinfoLinux(const struct utsname &u)
{
   std::unique_ptr<DistroList> os =
       HostinfoReadDistroFile(true, "/etc/os-release", osReleaseKeys, kOsKeys);
   if (!os) {
      os = HostinfoReadDistroFile(true, "/usr/lib/os-release", osReleaseKeys, kOsKeys);
   }
   int osScore = os ? score(os.get(), kOsKeys) : -1;

   std::unique_ptr<DistroList> lsb = lsbData(osScore);
   int lsbScore = score(lsb.get(), kLsbKeys);

   std::string longName;
   std::string shortName;
   bool haveShort = false;
   if (os && osScore >= lsbScore) {
      if (osScore == 0) {
         HostinfoGenericLinuxNames(&longName, &shortName);
         haveShort = true;
      } else {
         const DistroList &d = *os;
         const std::pair<int, FieldIndex> copies[] = {
             {kOsPrettyName, kFieldPrettyName},     {kOsName, kFieldDistroName},
             {kOsVersionId, kFieldDistroVersion},   {kOsBuildId, kFieldBuildNumber},
             {kOsVersion, kFieldDistroAddlVersion}, {kOsCpeName, kFieldCpeString},
         };
         for (const auto &c : copies) {
            if (d[c.first]) {
               setField(c.second, *d[c.first]);
            }
         }
         longName = d[kOsKeys]->substr(0, kFieldBytes - 1);
         haveShort = HostinfoShortNameFromDistro(longName, d[kOsVersionId].get(), &shortName);
      }
   } else if (lsbScore > 0) {
      const DistroList &d = *lsb;
      if (d[0]) {
         setField(kFieldDistroName, *d[0]);
      }
      if (d[1]) {
         setField(kFieldDistroVersion, *d[1]);
      }
      if (d[3]) {
         setField(kFieldPrettyName, *d[3]);
      }
      longName = d[kLsbKeys]->substr(0, kFieldBytes - 1);
      haveShort = HostinfoShortNameFromDistro(longName, d[1].get(), &shortName);
   } else {
      HostinfoGenericLinuxNames(&longName, &shortName);
      haveShort = true;
   }
   if (!haveShort) {
      HostinfoGenericLinuxNames(nullptr, &shortName);
   }
   shortName = shortName.substr(0, kFieldBytes - 1);

   char fullName[kFullNameBytes];
   char osName[kShortNameBytes];
   if (!fits(fullName, sizeof fullName, "%s %s %s", u.sysname, u.release, longName.c_str()) ||
       !fits(osName, sizeof osName, "%s%s", shortName.c_str(), bitnessSuffix())) {
      Warning("%s: Error: buffer too small\n", __FUNCTION__);
      return false;
   }
   HostinfoCacheOSNames(osName, fullName);
   return true;
}

bool HostinfoBSD(const struct utsname &u)
{
   int major = Hostinfo_OSVersion(0);
   std::string distro = major > 10 ? format("%s%s%d", "", "freeBSD", major) : "freeBSD";
   char fullName[kFullNameBytes];
   char osName[kShortNameBytes];
   if (!fits(fullName, sizeof fullName, "%s %s", u.sysname, u.release) ||
       !fits(osName, sizeof osName, "%s%s", distro.c_str(), bitnessSuffix())) {
      Warning("%s: Error: buffer too small\n", __FUNCTION__);
      return false;
   }
   HostinfoCacheOSNames(osName, fullName);
   return true;
}

bool HostinfoSun(const struct utsname &u)
{
   char minor[3] = "";
   if (sscanf(u.release, "5.%2[0-9]", minor) != 1) {
      return false;
   }
   char fullName[kFullNameBytes];
   char osName[kShortNameBytes];
   if (!fits(fullName, sizeof fullName, "%s %s", u.sysname, u.release) ||
       !fits(osName, sizeof osName, "%s%s%s", "solaris", minor, bitnessSuffix())) {
      Warning("%s: Error: buffer too small\n", __FUNCTION__);
      return false;
   }
   HostinfoCacheOSNames(osName, fullName);
   return true;
}

void HostinfoOSDetailedData()
{
   std::string out;
   for (const DetailedDataField *f = detailedDataFields; f->name != nullptr; f++) {
      if (f->value[0] == '\0') {
         continue;
      }
      std::string escaped;
      for (const char *p = f->value; *p != '\0'; p++) {
         if (*p == '\'' || *p == '\\') {
            escaped += '\\';
         }
         escaped += *p;
      }
      while (!escaped.empty() && isspace(static_cast<unsigned char>(escaped.back()))) {
         escaped.pop_back();
      }
      char line[kFieldBytes];
      if (escaped.size() >= kFieldBytes ||
          !fits(line, sizeof line, "%s='%s'", f->name, escaped.c_str()) ||
          out.size() + (out.empty() ? 0 : 1) + strlen(line) >= kDetailedDataBytes) {
         Warning("%s: Error: detailed data field too large\n", __FUNCTION__);
         hostinfoCachedDetailedData[0] = '\0';
         return;
      }
      if (!out.empty()) {
         out += ' ';
      }
      out += line;
   }
   copyField(hostinfoCachedDetailedData, sizeof hostinfoCachedDetailedData, out);
}

// The detection; cacheLock held.
bool detectOSData()
{
   struct utsname u;
   if (hostinfo::Uname(&u) < 0) {
      Warning("%s: uname failed %d\n", "HostinfoOSData", errno);
      return false;
   }
   setField(kFieldArchitecture, kArchitecture);
   setField(kFieldFamilyName, u.sysname);
   setField(kFieldKernelVersion, u.release);
   setField(kFieldDistroName, u.sysname);
   setField(kFieldBitness, Hostinfo_GetSystemBitness() == 64 ? "64" : "32");

   bool ok = false;
   if (strstr(u.sysname, "Linux") != nullptr) {
      ok = HostinfoLinux(u);
   } else if (strstr(u.sysname, "FreeBSD") != nullptr) {
      ok = HostinfoBSD(u);
   } else if (strstr(u.sysname, "SunOS") != nullptr) {
      ok = HostinfoSun(u);
   }
   HostinfoOSDetailedData();
   return ok;
}

// Threads asking at once share one detection: the others wait for it under the lock and copy its
// result; a failed one is tried again by the next caller.
char *getterCopy(const char *cache)
{
   std::lock_guard<std::mutex> guard(cacheLock);
   if (!hostinfoCacheValid) {
      detectOSData();
   }
   return hostinfoCacheValid ? Util_SafeStrdup(cache) : nullptr;
}

} // namespace

extern "C" {

bool HostinfoOSData(void)
{
   std::lock_guard<std::mutex> guard(cacheLock);
   return detectOSData();
}

char *Hostinfo_GetOSName(void)
{
   return getterCopy(hostinfoCachedOSFullName);
}

char *Hostinfo_GetOSGuestString(void)
{
   return getterCopy(hostinfoCachedOSName);
}

char *Hostinfo_GetOSDetailedData(void)
{
   return getterCopy(hostinfoCachedDetailedData);
}

} // extern "C"
