// The locking tree and its dot file, checked by Graphviz's dot.

#include "ulStats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds small locking trees by hand, dumps them as dot files and checks both the text and that
// Graphviz can parse it. The tree belongs to the whole process, so it is emptied after every test,
// and the files are removed as well. Nodes are added between acquiring and releasing the tree, and
// the dump is made after the release. An edge in the file leads from a held lock to one taken
// under it.
class LockTreeTest : public testing::Test {
 protected:
   void SetUp() override
   {
      // The process id keeps test processes that run at the same time from sharing a file.
      path_ = testing::TempDir() + "lockTree-" + std::to_string(getpid()) + ".dot";
      unlink(path_.c_str());
   }
   void TearDown() override
   {
      MXUser_EmptyLockTree();
      unlink(path_.c_str());
      // These two exist only after the symbolic link test; for the others the call fails
      // harmlessly.
      unlink((path_ + ".link").c_str());
      unlink((path_ + ".target").c_str());
   }
   // Gives an empty string if the file cannot be opened, so a dump that wrote nothing fails the
   // text checks.
   std::string read()
   {
      std::ifstream in(path_);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
   }
   // Only the exit status of dot counts, its output is thrown away. If dot is not installed this
   // also returns false.
   bool dotAccepts()
   {
      const std::string cmd = "dot -Tsvg " + path_ + " > /dev/null 2>&1";
      return system(cmd.c_str()) == 0;
   }
   std::string path_;
};

TEST_F(LockTreeTest, RootOnlyTreeIsAnEmptyDigraph)
{
   EXPECT_FALSE(MXUser_IsLockingTreeAvailable());
   MXUser_LockingTreeCollection();
   EXPECT_FALSE(MXUser_IsLockingTreeAvailable());
   MXUser_DumpLockTree(path_.c_str(), "2026-12-21 23:00:00");
   const std::string text = read();
   // A position of 0 means the file begins with these lines, and they are compared letter by
   // letter.
   EXPECT_EQ(0u, text.find("// dot language representation of our locking heirarchy\n"
                           "// time stamp: 2026-12-21 23:00:00\n"
                           "// install the graphviz package to access dot\n"));
   EXPECT_NE(std::string::npos, text.find("\n\ndigraph locks {\n}\n"));
   struct stat st;
   ASSERT_EQ(0, stat(path_.c_str(), &st));
   // The dump may be read and written by its owner alone. The mask strips the file type from the
   // mode.
   EXPECT_EQ(0600u, st.st_mode & 0777);
   EXPECT_TRUE(dotAccepts()) << text;
}

TEST_F(LockTreeTest, EdgesAreDistinctAndDotAcceptsThem)
{
   MXUserLockTreeAcquire();
   // A null parent hangs the node under the root, which the file shows as "No locks held".
   MXUserLockTreeNode *log = MXUserLockTreeAdd(nullptr, "logLock", 1, 0xff000002);
   // The same parent, name, serial number and rank give back the existing node, while a different
   // serial number alone makes a new one.
   EXPECT_EQ(log, MXUserLockTreeAdd(nullptr, "logLock", 1, 0xff000002));
   EXPECT_NE(log, MXUserLockTreeAdd(nullptr, "logLock", 2, 0xff000002));
   MXUserLockTreeNode *pref = MXUserLockTreeAdd(log, "preferenceLock", 3, 0xf0007100);
   MXUserLockTreeAdd(pref, "msgLock", 4, 0xFEFFFFFF);
   for (int i = 0; i < 25; i++) { // grows the child array past its first capacity
      MXUserLockTreeAdd(log, ("child" + std::to_string(i)).c_str(), 100 + i, 1);
   }
   MXUserLockTreeRelease();

   MXUser_DumpLockTree(path_.c_str(), "now");
   const std::string text = read();
   EXPECT_NE(std::string::npos, text.find("\"No locks held\" -> \"logLock\";\n"));
   EXPECT_NE(std::string::npos, text.find("\"logLock\" -> \"preferenceLock\";\n"));
   EXPECT_NE(std::string::npos, text.find("\"preferenceLock\" -> \"msgLock\";\n"));
   EXPECT_NE(std::string::npos, text.find("\"logLock\" -> \"child24\";\n"));
   // Two root children share the name: one edge.
   const size_t first = text.find("\"No locks held\" -> \"logLock\"");
   // The search starts one character after the first match, so it finds only a second copy of the
   // edge.
   EXPECT_EQ(std::string::npos, text.find("\"No locks held\" -> \"logLock\"", first + 1));
   EXPECT_TRUE(dotAccepts()) << text;

   MXUser_EmptyLockTree();
   MXUser_DumpLockTree(path_.c_str(), "later");
   // After emptying only the root is left, and a root without children has no edges.
   EXPECT_EQ(std::string::npos, read().find("->"));
}

TEST_F(LockTreeTest, DumpRefusesSymbolicLinks)
{
   const std::string target = path_ + ".target";
   const std::string link = path_ + ".link";
   // The target does not exist yet. Opening through the link for writing would create it, so its
   // absence afterwards proves that the dump did not follow the link.
   ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
   // Keeps anything the refused dump writes to standard error out of the test output; the text
   // itself is not checked.
   testing::internal::CaptureStderr();
   MXUser_DumpLockTree(link.c_str(), "now");
   testing::internal::GetCapturedStderr();
   struct stat st;
   EXPECT_NE(0, stat(target.c_str(), &st)) << "nothing was written through the link";
}

} // namespace
