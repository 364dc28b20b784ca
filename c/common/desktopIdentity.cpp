// CommonUtils: the desktop magic and token, and the per-display desktop-id and DPI-sync files.
// Every file is opened without following a symbolic link in its last component.

#include "CommonUtils.h"
#include "commonUtilsInt.h"

#include "agentLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <unistd.h>

namespace {

// The buffer in GetDesktopMagic is one byte larger than this and starts zeroed, so a read that
// reaches the limit still leaves a terminating zero.
constexpr size_t kMagicReadBytes = 63;
// A SHA-256 digest has 32 bytes; the token keeps the first 20, which BinToHex turns into 40
// characters.
constexpr size_t kTokenDigestBytes = 20;
// A desktop-id file holds one short line; a larger one is refused rather than cut.
constexpr size_t kDesktopIdFileMaxBytes = 64 * 1024;

// Guards gMagicCache. GetDesktopMagic holds it through the file read as well, so threads that ask
// at the same time read the file one after the other, and the later ones find the cache filled.
std::mutex gMagicLock;
// Empty means that no magic has been read yet: a failed read or an empty file is not remembered,
// and the next call tries again.
std::string gMagicCache;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
   // Takes ownership of the descriptor. A negative value, the result of a failed open, is accepted
   // so that callers can wrap the call directly and test get() afterwards.
   explicit Fd(int fd) : fd_(fd) {}
   ~Fd()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   // A copy would close the same descriptor number twice, the second time perhaps after another
   // thread had been given it.
   Fd(const Fd &) = delete;
   Fd &operator=(const Fd &) = delete;
   int get() const { return fd_; }

 private:
   int fd_;
};

// Writes all of text; on failure answers false with the reason in *why.
bool WriteWhole(int fd, const std::string &text, const char **why)
{
   // write may take only part of the text, so done marks where the next call resumes: for 10 bytes
   // of which 4 are taken, the second call offers the last 6.
   size_t done = 0;
   while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // A result of 0 counts as a failure too, as repeating it could loop without progress; it
      // sets no errno, hence the fixed reason.
      if (n <= 0) {
         *why = n < 0 ? strerror(errno) : "short write";
         return false;
      }
      done += size_t(n);
   }
   return true;
}

// The display's file below the prefix; false, logged for op, for a display name that is no
// display number.
bool DisplayFile(const char *op, const std::string &display, const char *prefix,
                 std::string &path)
{
   std::string number;
   // Only digits and at most one inner dot get past this check, so a display name cannot bring a
   // slash or another directory into the path.
   if (!commonUtils::DisplayNumber(display, number)) {
      LogError("CommonUtils->%s: Invalid display %s.\n", op, display.c_str());
      return false;
   }
   path = prefix + number;
   return true;
}

// Replaces the display's file by content (mode 0644); accessMode is O_WRONLY or O_RDWR.
bool WriteDisplayFile(const char *op, const std::string &display, const std::string &path,
                      int accessMode, const std::string &content)
{
   // The mode counts only when this call creates the file, and the umask is taken off it; an
   // existing file is emptied but keeps its mode and owner.
   Fd fd(open(path.c_str(), accessMode | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
   if (fd.get() < 0) {
      LogError("CommonUtils->%s: Fail to open file %s by display %s, %s.\n", op, path.c_str(),
               display.c_str(), strerror(errno));
      return false;
   }
   const char *why = nullptr;
   if (!WriteWhole(fd.get(), content, &why)) {
      LogError("CommonUtils->%s: Fail to write file %s by display %s, %s.\n", op, path.c_str(),
               display.c_str(), why);
      return false;
   }
   return true;
}

// Lets a unique_ptr free the digest context on each of the early returns in GenerateDesktopToken.
struct DigestDeleter {
   void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

// Takes what follows the first colon, or the whole name without one, and checks it character by
// character. "host:10.0" gives "10.0", and ":0" and "0" both give "0"; ":", ":1.", ":.5" and
// ":1.2.3" are refused. On failure number is left as it was.
bool commonUtils::DisplayNumber(const std::string &display, std::string &number)
{
   const size_t colon = display.find(':');
   const std::string candidate = colon == std::string::npos ? display : display.substr(colon + 1);
   // [0-9]+(\.[0-9]+)?
   size_t i = 0;
   bool dotSeen = false;
   // Tells whether the current part, before or after the dot, has a digit yet. It is reset at the
   // dot, so both parts need one.
   bool digitsInPart = false;
   for (; i < candidate.size(); i++) {
      const char c = candidate[i];
      if (c >= '0' && c <= '9') {
         digitsInPart = true;
      } else if (c == '.' && !dotSeen && digitsInPart) {
         dotSeen = true;
         digitsInPart = false;
      } else {
         return false;
      }
   }
   // Catches an empty candidate and one that ends in a dot, which the loop lets through.
   if (!digitsInPart) {
      return false;
   }
   number = candidate;
   return true;
}

// Walks the text line by line and returns the rest of the first line that begins with the key. In
// "A=1\nDESKTOPID=ab\n" the second line starts at 4 and ends at 16, so 2 characters are taken from
// position 14. The result is empty when no line matches or the value itself is empty.
std::string commonUtils::DesktopIdFromText(const std::string &content)
{
   static constexpr char kKey[] = "DESKTOPID=";
   size_t start = 0;
   while (start < content.size()) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) {
         end = content.size();
      }
      // The key holds no newline, so a match lies wholly within the line and the length computed
      // below cannot drop under zero.
      if (content.compare(start, sizeof kKey - 1, kKey) == 0) {
         return content.substr(start + sizeof kKey - 1, end - start - (sizeof kKey - 1));
      }
      start = end + 1;
   }
   return std::string();
}

bool CommonUtils::SetDesktopMagic()
{
   // The old file has to go first: O_EXCL below makes the open fail while the name still exists.
   RemoveDesktopMagic();
   std::string magic = GenerateRandomString(kDesktopMagicLength);
   // GenerateRandomString answers with an empty string when the system yields no random bytes; no
   // file is created then.
   if (magic.size() != kDesktopMagicLength) {
      return false;
   }
   bool written = false;
   {
      // With mode 0600 from the moment of creation, other ordinary users cannot open the file at
      // any point before its owner is set.
      Fd fd(open(kDesktopMagicPath, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0) {
         LogError("CommonUtils->%s: Fail to open file %s, %s.\n", "SetDesktopMagic",
                  kDesktopMagicPath, strerror(errno));
      } else {
         const char *why = nullptr;
         if (!WriteWhole(fd.get(), magic, &why)) {
            LogError("CommonUtils->%s: Fail to write file %s, %s.\n", "SetDesktopMagic",
                     kDesktopMagicPath, why);
            // A cut magic would be read by the other programs as if it were whole.
            unlink(kDesktopMagicPath);
         } else {
            // The owner is changed through the open descriptor and only once the whole magic is
            // written; its result decides what the method returns.
            written = commonUtils::FileChownFd(fd.get(), kDesktopMagicPath, kDesktopMagicOwner);
         }
      }
   }
   // explicit_bzero is not optimised away as a plain memset before destruction could be, so the
   // magic does not linger in freed memory.
   explicit_bzero(&magic[0], magic.size());
   return written;
}

std::string CommonUtils::GetDesktopMagic()
{
   std::lock_guard<std::mutex> hold(gMagicLock);
   if (!gMagicCache.empty()) {
      return gMagicCache;
   }
   Fd fd(open(kDesktopMagicPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
   if (fd.get() < 0) {
      LogError("CommonUtils->%s: Fail to open file %s, %s.\n", "GetDesktopMagic",
               kDesktopMagicPath, strerror(errno));
      return std::string();
   }
   char buffer[kMagicReadBytes + 1] = {};
   ssize_t n;
   while ((n = read(fd.get(), buffer, kMagicReadBytes)) < 0 && errno == EINTR) {
   }
   if (n < 0) {
      LogError("CommonUtils->%s: Fail to read file %s, %s.\n", "GetDesktopMagic",
               kDesktopMagicPath, strerror(errno));
      return std::string();
   }
   // The magic ends at the first zero byte or at the number of bytes read, whichever comes first.
   gMagicCache.assign(buffer, strnlen(buffer, size_t(n)));
   explicit_bzero(buffer, sizeof buffer);
   return gMagicCache;
}

void CommonUtils::RemoveDesktopMagic()
{
   RemoveFile(kDesktopMagicPath);
}

// Hashes the text followed by the magic and returns the shortened digest in hex. Each failure
// gives an empty string, so callers must not take an empty result for a token.
std::string CommonUtils::GenerateDesktopToken(const std::string &text, const std::string &magic)
{
   std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
   if (ctx == nullptr) {
      return std::string();
   }
   if (magic.size() != kDesktopMagicLength) {
      LogError("CommonUtils->%s: Invalid desktop magic number, excepted length %d, actual length "
               "%lu.\n",
               "GenerateDesktopToken", static_cast<int>(kDesktopMagicLength),
               static_cast<unsigned long>(magic.size()));
      return std::string();
   }
   if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
      LogError("CommonUtils->%s: Failed to init SHA256 context.\n", "GenerateDesktopToken");
      return std::string();
   }
   // The order is part of the token's definition: hashing the magic first would give different
   // tokens for the same input.
   if (EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
       EVP_DigestUpdate(ctx.get(), magic.data(), magic.size()) != 1) {
      LogError("CommonUtils->%s: Failed to update SHA256 string.\n", "GenerateDesktopToken");
      return std::string();
   }
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int digestLength = 0;
   // The length is checked before BinToHex reads its 20 bytes, so no uninitialised part of the
   // buffer can enter the token.
   if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1 ||
       digestLength < kTokenDigestBytes) {
      LogError("CommonUtils->%s: Failed to compute SHA256 digest.\n", "GenerateDesktopToken");
      return std::string();
   }
   return BinToHex(digest, kTokenDigestBytes);
}

bool CommonUtils::SetDesktopId(const std::string &display, const std::string &desktopId)
{
   std::string path;
   if (!DisplayFile(__PRETTY_FUNCTION__, display, kDesktopIdPrefix, path)) {
      return false;
   }
   // DesktopIdFromText reads this line back, so the key must stay the same in both places.
   return WriteDisplayFile(__PRETTY_FUNCTION__, display, path, O_WRONLY,
                           "DESKTOPID=" + desktopId + "\n");
}

std::string CommonUtils::GetDesktopId(const std::string &display)
{
   std::string path;
   if (!DisplayFile(__PRETTY_FUNCTION__, display, kDesktopIdPrefix, path)) {
      return std::string();
   }
   Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
   if (fd.get() < 0) {
      LogError("Failed to open file %s.\n", path.c_str());
      return std::string();
   }
   std::string content;
   char chunk[4096];
   ssize_t n;
   while ((n = read(fd.get(), chunk, sizeof chunk)) != 0) {
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // The error is tested first, so a negative n is never converted to size_t. The size is
      // tested before appending: exactly 65536 bytes are accepted, one more is refused.
      if (n < 0 || content.size() + size_t(n) > kDesktopIdFileMaxBytes) {
         LogError("Failed to get desktop id from %s.\n", path.c_str());
         return std::string();
      }
      content.append(chunk, size_t(n));
   }
   const std::string id = commonUtils::DesktopIdFromText(content);
   if (id.empty()) {
      LogError("Failed to get desktop id from %s.\n", path.c_str());
   }
   return id;
}

// An empty desktopId removes the display's file whatever it holds. Otherwise the file stays if it
// names a different id, while one whose id cannot be read is still removed.
void CommonUtils::RemoveDesktopId(const std::string &display, const std::string &desktopId)
{
   std::string path;
   if (!DisplayFile(__PRETTY_FUNCTION__, display, kDesktopIdPrefix, path)) {
      return;
   }
   if (!desktopId.empty()) {
      const std::string fileId = GetDesktopId(display);
      if (!fileId.empty() && fileId != desktopId) {
         LogError("CommonUtils->%s: Desktop ID %s mismatchs with %s of file %s by display %s, "
                  "%s.\n",
                  __PRETTY_FUNCTION__, desktopId.c_str(), fileId.c_str(), path.c_str(),
                  display.c_str(), strerror(errno));
         return;
      }
   }
   if (unlink(path.c_str()) != 0) {
      LogError("CommonUtils->%s: Fail to remove file %s by display %s, %s.\n",
               __PRETTY_FUNCTION__, path.c_str(), display.c_str(), strerror(errno));
   }
}

bool CommonUtils::SetDpiSync(const std::string &display, const std::string &clientDpi,
                             const std::string &dpiSync)
{
   // Tested before the file is opened, because opening it for writing would already empty the
   // existing one.
   if (clientDpi.empty() || dpiSync.empty()) {
      return false;
   }
   std::string path;
   if (!DisplayFile(__PRETTY_FUNCTION__, display, kDpiSyncPrefix, path)) {
      return false;
   }
   LogDebug("CommonUtils->%s: Update DpiSync file %s by display %s, clientDpi: %s, dpiSync: %s\n",
            __PRETTY_FUNCTION__, path.c_str(), display.c_str(), clientDpi.c_str(),
            dpiSync.c_str());
   return WriteDisplayFile(__PRETTY_FUNCTION__, display, path, O_RDWR,
                           "CLIENTDPI=" + clientDpi + "\nDPISYNC=" + dpiSync + "\n");
}
