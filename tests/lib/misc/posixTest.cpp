// Posix_ wrappers: the UTF-8 boundary, conversion failures that never reach the system, the
// environment cache, entries and a process under a generated ISO-8859-15 locale.

#include "posix.h"
#include "codeset.h"
#include "unicodeBase.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A private scratch directory, removed with everything in it.
class ScratchDir {
public:
   // Checks that the wrappers take and return UTF-8 while the system sees bytes in the encoding of
   // the locale. Most cases run in this process on a fixture that resets the encoding setup, and
   // those that touch files work in a ScratchDir that lives as long as the test. The last two
   // cases form a pair: the parent builds a locale, forks and runs this same program again with
   // only the disabled case selected, and that case leaves a marker file to show that it reached
   // its end.
   ScratchDir()
   {
      // mkdtemp writes the generated name over the X characters, so the template has to be a
      // writable array.
      char tmpl[] = "/tmp/vlkPosixXXXXXX";
      path_ = mkdtemp(tmpl);
   }
   ~ScratchDir()
   {
      std::string cmd = "rm -rf '" + path_ + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
   }
   const std::string &path() const { return path_; }
   std::string operator/(const std::string &name) const { return path_ + "/" + name; }

   // Names come in readdir order, which is unspecified; sort them before comparing more than one.
   // A directory that can't be opened gives an empty list.
   std::vector<std::string> entries() const
   {
      std::vector<std::string> names;
      DIR *d = opendir(path_.c_str());
      for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
         if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      return names;
   }

private:
   std::string path_;
};

class PosixTest : public ::testing::Test {
protected:
   // Clears both variables before Unicode_Init, so that the caller's environment does not choose
   // the file name encoding. The Latin-9 case needs G_BROKEN_FILENAMES set and therefore does not
   // use this fixture.
   void SetUp() override
   {
      unsetenv("G_FILENAME_ENCODING");
      unsetenv("G_BROKEN_FILENAMES");
      Unicode_Init(0, nullptr, nullptr);
   }
};

// A path that is not valid UTF-8 fails with ERANGE before any call reaches the file system.
TEST_F(PosixTest, InvalidUtf8NeverReachesTheFileSystem)
{
   ScratchDir dir;
   // The byte FF occurs nowhere in valid UTF-8, so the conversion has to fail whatever surrounds
   // it.
   std::string bad = dir / "bad\xFFname";
   std::string good = dir / "good";
   const char *b = bad.c_str();
   const char *g = good.c_str();
   struct stat st;
   struct statfs sfs;
   struct Case {
      const char *name;
      // Returns true when the call reports failure in its own way, -1 or a null pointer. The
      // lambdas capture by reference and run only in the loop below, so the paths and buffers must
      // stay alive until then.
      std::function<bool()> failed;
   } const cases[] = {
       {"open", [&] { return Posix_Open(b, O_CREAT | O_WRONLY, 0600) == -1; }},
       {"creat", [&] { return Posix_Creat(b, 0600) == -1; }},
       {"fopen", [&] { return Posix_Fopen(b, "w") == nullptr; }},
       {"stat", [&] { return Posix_Stat(b, &st) == -1; }},
       {"lstat", [&] { return Posix_Lstat(b, &st) == -1; }},
       {"statfs", [&] { return Posix_Statfs(b, &sfs) == -1; }},
       {"mkdir", [&] { return Posix_Mkdir(b, 0700) == -1; }},
       {"mkfifo", [&] { return Posix_Mkfifo(b, 0600) == -1; }},
       {"mknod", [&] { return Posix_Mknod(b, S_IFREG | 0600, 0) == -1; }},
       {"symlink", [&] { return Posix_Symlink("x", b) == -1; }},
       {"symlink target", [&] { return Posix_Symlink(b, g) == -1; }},
       {"rename", [&] { return Posix_Rename(g, b) == -1; }},
       {"link", [&] { return Posix_Link(g, b) == -1; }},
       {"access", [&] { return Posix_Access(b, F_OK) == -1; }},
       {"chdir", [&] { return Posix_Chdir(b) == -1; }},
       {"opendir", [&] { return Posix_OpenDir(b) == nullptr; }},
       {"dlopen", [&] { return Posix_Dlopen(b, RTLD_NOW) == nullptr; }},
       {"system", [&] { return Posix_System("touch '\xFF'") == -1; }},
       {"popen", [&] { return Posix_Popen("touch '\xFF'", "r") == nullptr; }},
       {"setenv", [&] { return Posix_Setenv("VLK_X", "\xFF", 1) == -1; }},
       {"realpath", [&] { return Posix_RealPath(b) == nullptr; }},
       {"readlink", [&] { return Posix_ReadLink(b) == nullptr; }},
       {"mktemp", [&] { return Posix_MkTemp((bad + "XXXXXX").c_str()) == nullptr; }},
       {"setmntent", [&] { return Posix_Setmntent(b, "w") == nullptr; }},
       {"execv",
        [&] {
           // The program path is valid and only the argument is bad, which shows that the argument
           // vector is converted too. If the call got through, a shell would replace the test
           // process.
           char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>(b), nullptr};
           return Posix_Execv("/bin/sh", argv) == -1;
        }},
       {"execl", [&] { return Posix_Execl(b, "x", nullptr) == -1; }},
   };
   // The good file must exist before the loop: rename and link use it as their source, and without
   // it they could fail for a reason other than the bad name.
   int fd = Posix_Creat(g, 0600);
   ASSERT_GE(fd, 0);
   close(fd);
   for (const Case &c : cases) {
      // Cleared for each case, so an ERANGE left by the previous one can't pass for this one's.
      errno = 0;
      EXPECT_TRUE(c.failed()) << c.name;
      EXPECT_EQ(errno, ERANGE) << c.name;
   }
   // A file created under a mangled name would show up here as a second entry.
   EXPECT_EQ(dir.entries(), std::vector<std::string>{"good"});
   EXPECT_EQ(getenv("VLK_X"), nullptr);
}

// A null path gets the system's answer to a bad address; where the call takes null, null goes on.
TEST_F(PosixTest, NullPathGetsTheSystemAnswer)
{
   const char *none = nullptr;
   errno = 0;
   EXPECT_EQ(Posix_Access(none, F_OK), -1);
   EXPECT_EQ(errno, EFAULT);
   errno = 0;
   EXPECT_EQ(Posix_Unlink(none), -1);
   EXPECT_EQ(errno, EFAULT);
   errno = 0;
   // Only the first path is null; the second converts normally, so the EFAULT comes from the null
   // one.
   EXPECT_EQ(Posix_Rename(none, "/nonexistent"), -1);
   EXPECT_EQ(errno, EFAULT);
   void *self = Posix_Dlopen(none, RTLD_NOW);
   EXPECT_NE(self, nullptr) << "dlopen(NULL) is the program itself";
   // EXPECT_NE lets the test go on after a failure, so the handle is tested again before it is
   // closed.
   if (self != nullptr) {
      dlclose(self);
   }
   EXPECT_NE(Posix_System(none), 0) << "system(NULL) reports that a shell exists";
}

TEST_F(PosixTest, FileCallsWorkAndKeepErrno)
{
   ScratchDir dir;
   std::string name = dir / "caf\xC3\xA9";
   int fd = Posix_Open(name.c_str(), O_CREAT | O_WRONLY, 0640);
   ASSERT_GE(fd, 0);
   close(fd);
   struct stat st;
   ASSERT_EQ(Posix_Stat(name.c_str(), &st), 0);
   // Needs a umask that leaves 0640 whole: 022 does, while 077 would turn it into 0600.
   EXPECT_EQ(st.st_mode & 0777, 0640u);
   EXPECT_EQ(Posix_Chmod(name.c_str(), 0600), 0);
   EXPECT_EQ(Posix_Truncate(name.c_str(), 10), 0);
   // From here on the file is called n; the unlink of the old name below relies on that to get
   // ENOENT, and the real path check uses the new name.
   EXPECT_EQ(Posix_Rename(name.c_str(), (dir / "n").c_str()), 0);
   errno = 0;
   EXPECT_EQ(Posix_Unlink(name.c_str()), -1);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(Posix_Mkdir((dir / "d").c_str(), 0700), 0);
   EXPECT_EQ(Posix_Rmdir((dir / "d").c_str()), 0);

   char *real = Posix_RealPath((dir / "n").c_str());
   ASSERT_NE(real, nullptr);
   // Equal only as long as no part of the scratch path is a symbolic link, since the real path
   // would resolve it.
   EXPECT_EQ(std::string(real), dir / "n");
   free(real);

   char *temp = Posix_MkTemp((dir / "tXXXXXX").c_str());
   ASSERT_NE(temp, nullptr);
   // The prefix is the directory plus two characters, the slash and the t; the generated part
   // after it varies.
   EXPECT_EQ(std::string(temp).substr(0, dir.path().size() + 2), dir / "t");
   EXPECT_EQ(access(temp, F_OK), -1) << "made and removed again";
   free(temp);
}

TEST_F(PosixTest, ReadLinkOfALongTarget)
{
   ScratchDir dir;
   std::string target(3000, 'x');
   // Slashes at 100, 200 and so on up to 2900 split the 3000 characters into components of at most
   // 100. The target need not exist, because the link is read and not followed.
   for (size_t i = 100; i < target.size(); i += 100) {
      target[i] = '/';
   }
   ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
   char *read = Posix_ReadLink((dir / "link").c_str());
   ASSERT_NE(read, nullptr);
   EXPECT_EQ(std::string(read), target);
   free(read);
   EXPECT_EQ(Posix_ReadLink((dir / "missing").c_str()), nullptr);
}

TEST_F(PosixTest, GetenvPointersOutliveTheCall)
{
   unsetenv("VLK_POSIX_VAR");
   // An arbitrary non-zero value: looking up a missing variable must leave errno as it was.
   errno = EBADF;
   EXPECT_EQ(Posix_Getenv("VLK_POSIX_VAR"), nullptr);
   EXPECT_EQ(errno, EBADF);
   // Set through the C library and not through the wrapper, so Posix_Getenv has to notice changes
   // made behind its back.
   setenv("VLK_POSIX_VAR", "one", 1);
   const char *first = Posix_Getenv("VLK_POSIX_VAR");
   EXPECT_STREQ(first, "one");
   // An unchanged value gives the same pointer again, not a fresh copy.
   EXPECT_EQ(Posix_Getenv("VLK_POSIX_VAR"), first);
   setenv("VLK_POSIX_VAR", "two", 1);
   const char *second = Posix_Getenv("VLK_POSIX_VAR");
   EXPECT_STREQ(second, "two");
   EXPECT_STREQ(first, "one") << "still readable after one change";
   // The e is written as \x65 because a plain e after \xA9 would be read as another hex digit of
   // that escape.
   ASSERT_EQ(Posix_Setenv("VLK_POSIX_VAR", "thr\xC3\xA9\x65", 1), 0);
   EXPECT_STREQ(Posix_Getenv("VLK_POSIX_VAR"), "thr\xC3\xA9\x65");
   // Like the first pointer, this one is checked after one later change; nothing here promises
   // that it lasts longer.
   EXPECT_STREQ(second, "two");
   EXPECT_EQ(Posix_Unsetenv("VLK_POSIX_VAR"), 0);
   EXPECT_EQ(Posix_Getenv("VLK_POSIX_VAR"), nullptr);
}

TEST_F(PosixTest, PasswordAndGroupEntries)
{
   struct passwd *pw = Posix_Getpwnam("root");
   ASSERT_NE(pw, nullptr);
   EXPECT_EQ(pw->pw_uid, 0u);
   EXPECT_STREQ(pw->pw_dir, "/root");
   pw = Posix_Getpwuid(0);
   ASSERT_NE(pw, nullptr);
   EXPECT_STREQ(pw->pw_name, "root");
   EXPECT_EQ(Posix_Getpwnam("no-such-user-vlk"), nullptr);
   errno = 0;
   EXPECT_EQ(Posix_Getpwnam("\xFF"), nullptr);
   EXPECT_EQ(errno, ERANGE);

   struct passwd entry;
   struct passwd *result;
   char buf[1024];
   ASSERT_EQ(Posix_Getpwuid_r(0, &entry, buf, sizeof buf, &result), 0);
   ASSERT_EQ(result, &entry);
   EXPECT_STREQ(entry.pw_name, "root");
   // The strings of the entry must lie inside the caller's buffer, not in storage that a later
   // call could overwrite.
   EXPECT_GE(entry.pw_shell, buf);
   EXPECT_LT(entry.pw_shell, buf + sizeof buf);
   // An unknown name is not an error in the reentrant form: the return value is 0 and only the
   // null result tells.
   EXPECT_EQ(Posix_Getpwnam_r("no-such-user-vlk", &entry, buf, sizeof buf, &result), 0);
   EXPECT_EQ(result, nullptr);
   // The reentrant form returns the error code itself, and the result must be set to null as well.
   EXPECT_EQ(Posix_Getpwnam_r("\xFF", &entry, buf, sizeof buf, &result), ERANGE);
   EXPECT_EQ(result, nullptr);
   // Too small for root's entry: the name and the home directory alone take 5 + 6 = 11 bytes with
   // their terminators. The code is ERANGE, the same as for a failed conversion.
   char tiny[8];
   EXPECT_EQ(Posix_Getpwnam_r("root", &entry, tiny, sizeof tiny, &result), ERANGE);

   struct group *gr = Posix_Getgrnam("root");
   ASSERT_NE(gr, nullptr);
   EXPECT_EQ(gr->gr_gid, 0u);
   struct group grEntry;
   struct group *grResult;
   ASSERT_EQ(Posix_Getgrnam_r("root", &grEntry, buf, sizeof buf, &grResult), 0);
   ASSERT_EQ(grResult, &grEntry);
   EXPECT_STREQ(grEntry.gr_name, "root");
   // A group without members still has a list, which then holds just the closing null.
   ASSERT_NE(grEntry.gr_mem, nullptr);
}

TEST_F(PosixTest, GroupListFallsBackToThePrimaryGroup)
{
   gid_t groups[4];
   int n = 4;
   errno = 0;
   // A name that can't be converted yields a list of just the given group, 42, while errno still
   // reports the failure.
   EXPECT_EQ(Posix_GetGroupList("\xFF", 42, groups, &n), 1);
   EXPECT_EQ(errno, ERANGE);
   EXPECT_EQ(n, 1);
   EXPECT_EQ(groups[0], 42u);
   // With no room for even that one group the call returns -1 and sets n to the size needed, 1.
   n = 0;
   EXPECT_EQ(Posix_GetGroupList("\xFF", 42, groups, &n), -1);
   EXPECT_EQ(n, 1);
   n = 4;
   // Passes only while root is in at most four groups; getgrouplist returns -1 when the array is
   // too small.
   EXPECT_GE(Posix_GetGroupList("root", 0, groups, &n), 1);
}

TEST_F(PosixTest, MountEntriesFromAPrivateTable)
{
   ScratchDir dir;
   std::string table = dir / "mtab";
   FILE *f = fopen(table.c_str(), "w");
   ASSERT_NE(f, nullptr);
   fputs("/dev/vda1 /srv/caf\xC3\xA9 ext4 rw,relatime 0 1\nproc /proc proc rw 0 0\n", f);
   fclose(f);
   FILE *m = Posix_Setmntent(table.c_str(), "r");
   ASSERT_NE(m, nullptr);
   struct mntent *e = Posix_Getmntent(m);
   ASSERT_NE(e, nullptr);
   EXPECT_STREQ(e->mnt_dir, "/srv/caf\xC3\xA9");
   EXPECT_EQ(e->mnt_passno, 1);
   struct mntent entry;
   char buf[256];
   // Reads on from the same stream position as the call above, so it gets the second line, and the
   // call after it finds the end.
   e = Posix_Getmntent_r(m, &entry, buf, sizeof buf);
   ASSERT_EQ(e, &entry);
   EXPECT_STREQ(entry.mnt_fsname, "proc");
   EXPECT_EQ(Posix_Getmntent(m), nullptr);
   endmntent(m);
}

TEST_F(PosixTest, ExecRunsTheConvertedArguments)
{
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      // The shell takes the argument after the script as $0, so both the script and that argument
      // must arrive converted alike. Exit status 7 means they matched, 1 that they differed, and
      // 99 that the exec itself failed.
      Posix_Execl("/bin/sh", "sh", "-c", "test \"$0\" = caf\xC3\xA9 && exit 7", "caf\xC3\xA9",
                  nullptr);
      _exit(99);
   }
   int status;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 7);
   errno = 0;
   char *const argv[] = {const_cast<char *>("x"), nullptr};
   EXPECT_EQ(Posix_Execv("/no/such/program", argv), -1);
   EXPECT_EQ(errno, ENOENT);
}

TEST_F(PosixTest, PrintfAndPerror)
{
   ScratchDir dir;
   FILE *f = fopen((dir / "out").c_str(), "w+");
   ASSERT_NE(f, nullptr);
   // The result counts bytes: 3 for caf, 2 for the accented letter, 1 for the equals sign and 1
   // for the digit make 7.
   EXPECT_EQ(Posix_Fprintf(f, "%s=%d", "caf\xC3\xA9", 5), 7);
   EXPECT_EQ(Posix_Fprintf(f, "%s", "\xFF"), -1);
   // A stream opened for update must be repositioned between writing and reading. The text read
   // back also shows that the failed call wrote nothing.
   rewind(f);
   char buf[32] = {};
   ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
   EXPECT_STREQ(buf, "caf\xC3\xA9=5");
   fclose(f);
   // Set once for two calls, so the first Posix_Perror must leave errno unchanged for the second.
   errno = ENOENT;
   testing::internal::CaptureStderr();
   Posix_Perror("pr\xC3\xA9");
   // A prefix that can't be converted is dropped together with its colon, and the system message
   // is still printed.
   Posix_Perror("\xFF");
   std::string err = testing::internal::GetCapturedStderr();
   EXPECT_EQ(err, "pr\xC3\xA9: No such file or directory\nNo such file or directory\n");
}

// Run in a child process under a generated ISO-8859-15 locale (see LocalePeer below).
TEST(PosixLatin9Child, DISABLED_ConvertsAtTheBoundary)
{
   Unicode_Init(0, nullptr, nullptr);
   // Stops here if the generated locale did not load; the byte checks below would mean nothing
   // under another code set.
   ASSERT_STREQ(CodeSet_GetCurrentCodeSet(), "ISO-8859-15");
   ASSERT_EQ(Unicode_GetCurrentEncoding(), STRING_ENCODING_ISO_8859_15);
   const char *dir = getenv("VLK_TEST_DIR");
   ASSERT_NE(dir, nullptr);
   std::string base = dir;

   // é and € become the ISO-8859-15 bytes E9 and A4 on disk.
   std::string name = base + "/caf\xC3\xA9\xE2\x82\xAC";
   int fd = Posix_Open(name.c_str(), O_CREAT | O_WRONLY, 0600);
   ASSERT_GE(fd, 0);
   close(fd);
   // Looks for the raw bytes through the C library, so the wrapper can't hide a wrong conversion
   // by repeating it.
   EXPECT_EQ(access((base + "/caf\xE9\xA4").c_str(), F_OK), 0);
   struct stat st;
   EXPECT_EQ(Posix_Stat(name.c_str(), &st), 0);

   // A character the code set lacks, and bytes that are not UTF-8, never reach the system.
   errno = 0;
   EXPECT_EQ(Posix_Open((base + "/snow\xE2\x98\x83").c_str(), O_CREAT | O_WRONLY, 0600), -1);
   EXPECT_EQ(errno, ERANGE);
   errno = 0;
   // E9 is a letter in ISO-8859-15 but an incomplete sequence in UTF-8; input must be UTF-8 even
   // under this locale.
   EXPECT_EQ(Posix_Mkdir((base + "/raw\xE9").c_str(), 0700), -1);
   EXPECT_EQ(errno, ERANGE);

   // Texts coming back are UTF-8.
   ASSERT_EQ(symlink("caf\xE9\xA4", (base + "/link").c_str()), 0);
   char *target = Posix_ReadLink((base + "/link").c_str());
   ASSERT_NE(target, nullptr);
   EXPECT_STREQ(target, "caf\xC3\xA9\xE2\x82\xAC");
   free(target);
   EXPECT_STREQ(Posix_Getenv("VLK_LATIN9_VALUE"), "\xC3\xA9 \xE2\x82\xAC");

   ScratchDir out;
   FILE *f = fopen((out / "p").c_str(), "w+");
   ASSERT_NE(f, nullptr);
   // The three UTF-8 bytes of the euro sign become one byte, and the result counts what was
   // written.
   EXPECT_EQ(Posix_Fprintf(f, "%s", "\xE2\x82\xAC"), 1);
   rewind(f);
   EXPECT_EQ(fgetc(f), 0xA4);
   fclose(f);
   // Tells the parent that this case ran to its end.
   close(open((base + "/done").c_str(), O_CREAT | O_WRONLY, 0600));
}

TEST(PosixLocalePeer, Latin9ProcessConvertsAtTheBoundary)
{
   ScratchDir locales;
   std::string make = "localedef -i de_DE -f ISO-8859-15 '" + (locales / "de_DE.ISO-8859-15") +
                      "' >/dev/null 2>&1";
   int rc = system(make.c_str());
   // localedef exits with 1 when it gave warnings but still wrote the locale, so only higher codes
   // count as failure.
   ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1) << "localedef failed";
   ScratchDir work;

   // glibc keeps the LOCPATH list of the first locale it loads for the life of the process.
   std::string suppressions = locales / "lsan.supp";
   FILE *supp = fopen(suppressions.c_str(), "w");
   ASSERT_NE(supp, nullptr);
   // Without these entries, a child built with LeakSanitizer could end with an error status for
   // memory that glibc keeps on purpose.
   fputs("leak:__newlocale\nleak:__argz_add_sep\n", supp);
   fclose(supp);

   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      // The environment is changed after the fork, so the parent and the tests after this one keep
      // theirs.
      setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
      setenv("LOCPATH", locales.path().c_str(), 1);
      setenv("LANG", "de_DE.ISO-8859-15", 1);
      // LC_ALL and LC_CTYPE take precedence over LANG and would hide the generated locale.
      unsetenv("LC_ALL");
      unsetenv("LC_CTYPE");
      unsetenv("G_FILENAME_ENCODING");
      setenv("G_BROKEN_FILENAMES", "1", 1);
      setenv("VLK_TEST_DIR", work.path().c_str(), 1);
      setenv("VLK_LATIN9_VALUE", "\xE9 \xA4", 1);
      // Starting the program anew lets it pick up the locale from its environment at startup. The
      // case is disabled so that a normal run skips it, hence the extra flag.
      execl("/proc/self/exe", "posixTest", "--gtest_also_run_disabled_tests",
            "--gtest_filter=PosixLatin9Child.*", static_cast<char *>(nullptr));
      _exit(127);
   }
   int status;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
   // A run whose filter matches no test also exits with 0, so the status alone would not prove
   // that the case ran.
   EXPECT_EQ(access((work / "done").c_str(), F_OK), 0) << "the child case did not run";
}

} // namespace
