// Static helpers shared by the agent programs: shell commands, file ownership and removal, user
// lookup, host and distribution identification, clocks, random texts, hex, text splitting, the
// masking of passwords in JSON texts before they are logged, and the desktop identity files
// (desktop magic and token, per-display desktop-id and DPI-sync files). Each reports failure by
// its result (false, an empty text or the fallback named below), never by an exception, and logs
// with the prefix "CommonUtils->".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CommonUtils {
 public:
   // The short names GetDistribution answers.
   static constexpr const char *kDistroRhel = "rhel";
   static constexpr const char *kDistroCentos = "centos";
   static constexpr const char *kDistroRocky = "rocky";
   static constexpr const char *kDistroUbuntu = "ubuntu";
   static constexpr const char *kDistroSuse = "suse";
   static constexpr const char *kDistroDebian = "debian";

   // The desktop identity files.
   static constexpr const char *kDesktopMagicPath = "/var/velkor/vlk_desktop_magic";
   static constexpr const char *kDesktopIdPrefix = "/var/velkor/vlk_desktop/vlk_desktopid.";
   static constexpr const char *kDpiSyncPrefix = "/var/velkor/vlk_desktop/vlk_dpisync.";
   static constexpr const char *kDesktopMagicOwner = "vlkflarn";
   static constexpr uint32_t kDesktopMagicLength = 40;

   // ---- Commands ----

   // Runs the command with "sh -c" in a child named "execshell"; with wait, waits for it (its
   // exit status is not examined); without, the child is reaped without waiting here. False only
   // when no child could be made. Calls of this form run one at a time.
   static bool ExecShell(const std::string &command, bool wait);
   // Runs the command through the shell and appends its standard output to output (which is not
   // emptied first), waiting for it to end. False when it cannot be started. Calls of this form
   // run one at a time; the two forms do not exclude each other.
   static bool ExecShell(const std::string &command, std::string &output);

   // ---- Accounts and files ----

   // Gives the file to the user, group unchanged.
   static bool FileChown(const std::string &path, const std::string &user);
   // The user's uid.
   static bool Username2Uid(const std::string &user, uint32_t &uid);
   // Unlinks the path when it exists; logs a failure.
   static void RemoveFile(const std::string &path);
   // True when the path can be opened for reading by the caller.
   static bool FileExists(const std::string &path);

   // ---- Host ----

   // The machine's DNS domain (the resolved official name behind its first dot when it differs
   // from the host name), else the host name; empty when the host name cannot be read.
   static std::string GetHostDomain();
   // Wall-clock milliseconds since 1970-01-01 00:00 UTC.
   static int64_t GetClock64();
   // Local time as "%Y%m%d_%H%M%S".
   static std::string GetClockAsReadableStr();
   // One of the kDistro* names from "/etc/os-release", the release files of the Red Hat family or
   // "lsb_release -is"; empty when none is recognised.
   static std::string GetDistribution();

   // ---- Texts ----

   // length characters drawn uniformly from [a-zA-Z1-90] with the kernel's secret-grade random
   // source; empty when that source fails.
   static std::string GenerateRandomString(uint32_t length);
   // Lower-case hex, two characters per byte; empty for null bytes or length 0.
   static std::string BinToHex(const unsigned char *bytes, uint32_t length);
   // A copy of the JSON text in which the value of every "password": member is replaced by "***":
   // the masked stretch runs from behind the key to the first comma outside strings and nested
   // values, or to the end of the text.
   static std::string RedactJsonStr(const std::string &json);
   // Empties pieces, then appends the non-empty pieces between separators in order.
   static void splitString(const std::string &text, char separator,
                           std::vector<std::string> &pieces);

   // ---- Desktop identity files ----

   // Replaces the magic file by a new one: 40 random characters, created exclusively with mode
   // 0600 and handed to "vlkflarn". True only when written whole and handed over.
   static bool SetDesktopMagic();
   // The magic (the first one read successfully in this process is kept), or empty.
   static std::string GetDesktopMagic();
   static void RemoveDesktopMagic();
   // The first 20 bytes of SHA-256(text + magic) as 40 lower-case hex characters; empty when the
   // magic is not 40 characters long or the digest fails.
   static std::string GenerateDesktopToken(const std::string &text, const std::string &magic);

   // The display's files are named by the display number: the part of the display name behind
   // its first colon (the whole name without one), which must be digits with at most one
   // ".digits" part; another display name fails.

   // Writes "DESKTOPID=<id>\n" (mode 0644).
   static bool SetDesktopId(const std::string &display, const std::string &desktopId);
   // The value of the first "DESKTOPID=" line, or empty.
   static std::string GetDesktopId(const std::string &display);
   // Removes the display's desktop-id file unless it names another desktop than a non-empty id.
   static void RemoveDesktopId(const std::string &display, const std::string &desktopId);
   // Writes "CLIENTDPI=<clientDpi>\nDPISYNC=<dpiSync>\n" (mode 0644); false without a file when
   // either value is empty.
   static bool SetDpiSync(const std::string &display, const std::string &clientDpi,
                          const std::string &dpiSync);
};
