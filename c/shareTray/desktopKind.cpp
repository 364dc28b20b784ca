/*
 * Turns the desktop name and the distribution data into a DesktopKind, and asks xdg-mime about the
 * mailto handler. desktopKindFor matches substrings of the desktop name and, where the kind
 * depends on the distribution, goes through detectDistribution, which runs three fixed pipelines
 * with readCommandOutput and parses their text. detectMailClient is independent of that path and
 * starts its program directly with an argument vector. No state is kept between calls, so each
 * call reads the system afresh.
 */
#include "desktopKind.h"

#include "agentLog.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr const char kOsRelease[] = "/etc/os-release";
// The ^ anchor keeps lines such as PRETTY_NAME= out, which also contain NAME=.
constexpr const char kNameCommand[] = "cat /etc/os-release | grep ^NAME= | cut -d '=' -f 2";
constexpr const char kMajorCommand[] =
    "cat /etc/os-release | grep ^VERSION= | cut -d '=' -f 2 | cut -d '.' -f 1";
constexpr const char kMinorCommand[] =
    "cat /etc/os-release | grep ^VERSION= | cut -d '=' -f 2 | cut -d '.' -f 2";
constexpr size_t kCommandOutputBytes = 128;

// Compared as prefixes after an opening quote is skipped, so "Red Hat Enterprise Linux" matches
// "Red Hat" and "Debian GNU/Linux" matches "Debian".
const struct {
   const char *prefix;
   Distribution distro;
} kDistributions[] = {
    {"Red Hat", DISTRO_REDHAT},
    {"Ubuntu", DISTRO_UBUNTU},
    {"Rocky Linux", DISTRO_ROCKY},
    {"Debian", DISTRO_DEBIAN},
};

const char *skipQuote(const char *text)
{
   return text[0] == '"' ? text + 1 : text;
}

// Adds an error line naming the desktop when detection fails; the callers then report the desktop
// as unsupported.
bool distribution(int *distro, int *major, int *minor, const char *desktop)
{
   if (detectDistribution(distro, major, minor)) {
      return true;
   }
   LogError("Cannot support this distribution's %s Desktop\n", desktop);
   return false;
}

} // namespace

void readCommandOutput(const char *command, char *output, size_t outputSize)
{
   LogVerbose("cmd is %s\n", command);
   // Set before popen so that a failed start or a silent command leaves an empty string, not stale
   // bytes.
   output[0] = '\0';
   FILE *pipe = popen(command, "r");
   if (pipe == nullptr) {
      return;
   }
   char line[1024];
   while (fgets(line, sizeof line, pipe) != nullptr) {
      line[strcspn(line, "\n")] = '\0';
      // One byte is reserved for the terminator: with a 128-byte buffer, 127 characters are kept.
      // Each line overwrites the one before, which is why the last one remains.
      const size_t keep = std::min(strlen(line), std::min(outputSize, kCommandOutputBytes) - 1);
      memcpy(output, line, keep);
      output[keep] = '\0';
   }
   pclose(pipe);
}

bool detectDistribution(int *distro, int *major, int *minor)
{
   // On this return the three outputs are left untouched, so callers must initialise them, as
   // desktopKindFor does.
   if (access(kOsRelease, F_OK) != 0) {
      return false;
   }
   char name[kCommandOutputBytes];
   char version[kCommandOutputBytes];
   readCommandOutput(kNameCommand, name, sizeof name);
   LogVerbose("NAME is %s\n", name);
   bool known = false;
   for (const auto &entry : kDistributions) {
      if (strncmp(skipQuote(name), entry.prefix, strlen(entry.prefix)) == 0) {
         *distro = entry.distro;
         known = true;
         break;
      }
   }
   readCommandOutput(kMajorCommand, version, sizeof version);
   *major = int(strtol(skipQuote(version), nullptr, 10));
   // A dotted version such as "22.04.3 LTS" gives the field 04, hence 4. Without a dot, cut passes
   // the whole line on; its opening quote stops strtol at once and the minor version becomes 0.
   readCommandOutput(kMinorCommand, version, sizeof version);
   *minor = int(strtol(version, nullptr, 10));
   LogVerbose("Distribution info: %d, %d, %d\n", known ? *distro : -1, *major, *minor);
   return known;
}

DesktopKind desktopKindFor(const char *currentDesktop)
{
   if (currentDesktop == nullptr) {
      return DESKTOP_UNSUPPORTED;
   }
   int distro = -1;
   int major = 0;
   int minor = 0;
   // Decided before any distribution lookup, so KDE works on distributions outside the table.
   if (strstr(currentDesktop, "KDE") != nullptr) {
      return DESKTOP_KDE;
   }
   // Substring matching accepts compound values such as "ubuntu:GNOME". A value naming both MATE
   // and GNOME counts as MATE because this test comes first.
   if (strstr(currentDesktop, "MATE") != nullptr) {
      if (!distribution(&distro, &major, &minor, "MATE")) {
         return DESKTOP_UNSUPPORTED;
      }
      const bool ubuntuLike =
          distro == DISTRO_UBUNTU || (distro == DISTRO_REDHAT && major == 8 && minor == 1);
      return ubuntuLike ? DESKTOP_MATE_UBUNTU : DESKTOP_MATE;
   }
   if (strstr(currentDesktop, "GNOME") != nullptr) {
      if (!distribution(&distro, &major, &minor, "GNOME")) {
         return DESKTOP_UNSUPPORTED;
      }
      // Only the major version matters here: Rocky Linux 9.0 and 9.4 both give DESKTOP_GNOME_EL9,
      // while 8.9 gives DESKTOP_GNOME.
      const bool el9 = (distro == DISTRO_REDHAT || distro == DISTRO_ROCKY) && major == 9;
      return el9 ? DESKTOP_GNOME_EL9 : DESKTOP_GNOME;
   }
   return DESKTOP_UNSUPPORTED;
}

bool detectMailClient()
{
   const char *argv[] = {"xdg-mime", "query", "default", "x-scheme-handler/mailto", nullptr};
   gchar *out = nullptr;
   gchar *err = nullptr;
   gint status = 0;
   GError *error = nullptr;
   const gboolean started =
       g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, &out, &err, &status, &error);
   std::string output = out != nullptr ? out : "";
   if (!output.empty() && output.back() == '\n') {
      output.pop_back();
   }
   const std::string errors = err != nullptr ? err : "";
   LogVerbose("Command %s finished, ret: %d, stdout: %s, stderr: %s, status: %d, error: %s\n",
              "xdg-mime query default x-scheme-handler/mailto", int(started), output.c_str(),
              errors.c_str(), int(status), error != nullptr ? error->message : "");
   bool found = false;
   // Any text on stderr counts as failure even if the program ran; the exit status is only logged.
   if (!started || !errors.empty()) {
      LogError("Failed to run xdg-mime command to check email client\n");
   } else {
      const std::string suffix = ".desktop";
      // The size check keeps the subtraction from wrapping on short output. "mail.desktop" passes,
      // while empty output, meaning no handler is registered, does not.
      found = output.size() >= suffix.size() &&
              output.compare(output.size() - suffix.size(), suffix.size(), suffix) == 0;
   }
   LogInfo("Default email program %sdetected\n", found ? "" : "not ");
   g_free(out);
   g_free(err);
   g_clear_error(&error);
   return found;
}
