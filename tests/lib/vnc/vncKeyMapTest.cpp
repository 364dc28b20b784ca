// Key maps: the built-in US map both ways, and maps read from dictionary files (numbers in every
// C base, zero and unreadable entries, files that are no dictionaries).

#include "vncKeyMap.h"
#include "vncTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using MapPtr = std::unique_ptr<VNCKeyMap, decltype(&VNCKeyMap_Free)>;

// Looks keys up in both directions on the built-in map, then writes small dictionary files and
// loads them to see which entries survive. The built-in map answers both directions, while a map
// read from a file answers just keysym to VScan. In both directions 0 means that there is no
// answer, so the file tests also count log lines to tell a rejected entry from an absent one.
TEST(VNCKeyMapTest, TheUsMapBothWays)
{
   MapPtr us(VNCKeyMap_LoadDefault(), VNCKeyMap_Free);
   // Several keysyms may share one VScan: '!' and '1' are the same key, as are 'q' and 'Q'. The
   // last entry has no key on this map and answers 0.
   const struct {
      uint32_t keysym;
      uint16_t vscan;
   } toScan[] = {{'!', 0x02}, {'1', 0x02}, {'@', 0x03}, {'q', 0x10}, {'Q', 0x10},
                 {0xff0d, 0x1c}, {0xffeb, 0x15b}, {0xffd2, 0x15b}, {0xffff, 0x153}, {0x20ac, 0}};
   for (const auto &c : toScan) {
      EXPECT_EQ(VNCKeyMap_VNCKeySymToVScan(us.get(), c.keysym), c.vscan) << std::hex << c.keysym;
   }
   // Going back needs the shift state, since 0x02 alone could be '!' or '1'. Keys such as 0x1c
   // give the same keysym either way, and an unknown VScan gives 0.
   const struct {
      uint16_t vscan;
      bool shifted;
      uint32_t keysym;
   } toSym[] = {{0x02, true, '!'},     {0x02, false, '1'},     {0x1c, true, 0xff0d},
                {0x1c, false, 0xff0d}, {0x15d, false, 0xff67}, {0x7f, false, 0}};
   for (const auto &c : toSym) {
      EXPECT_EQ(VNCKeyMap_VScanToVNCKeySym(us.get(), c.vscan, c.shifted), c.keysym)
          << std::hex << c.vscan;
   }
}

class KeyMapFileTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      // mkdtemp overwrites the X characters in place, so the template must be a writable array.
      char tmpl[] = "/tmp/vlkKeyMapXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
   }
   void TearDown() override
   {
      const std::string cmd = "rm -rf '" + dir_ + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
   }
   std::string write(const std::string &name, const std::string &text)
   {
      const std::string path = dir_ + "/" + name;
      // The temporary stream is flushed and closed at the end of this statement, so the file is
      // complete before its path is returned.
      std::ofstream(path) << text;
      return path;
   }

   vnctest::LogLines log_;
   std::string dir_;
};

TEST_F(KeyMapFileTest, NumbersInEveryBaseAndZeroEntriesKept)
{
   // Both sides accept any C base: 0101 is 65 or 'A', and 036, 30 and 0x1e are the same VScan.
   // 0x10000 is one more than 16 bits can hold, and BackSpace is a name where a number is
   // expected.
   const std::string path = write("de104", "# keysym = VScan\n"
                                           "0xff0d = \"0x1c\"\n"
                                           "0101 = \"036\"\n" // 'A' = 0x1e, in octal
                                           "97 = \"30\"\n"
                                           "0 = \"0x10\"\n"
                                           "0x62 = \"0\"\n"
                                           "0x63 = \"0x10000\"\n"
                                           "BackSpace = \"14\"\n"
                                           "0xFFE1 = \"0x2a\"\n");
   MapPtr map(VNCKeyMap_Load(path.c_str()), VNCKeyMap_Free);
   ASSERT_NE(map, nullptr);
   const struct {
      uint32_t keysym;
      // 'b' and 'c' are the 0x62 and 0x63 lines, whose VScans are zero and too large. Their
      // lookups look just like those of a missing key.
      uint16_t vscan;
   } cases[] = {{0xff0d, 0x1c}, {'A', 0x1e}, {'a', 0x1e}, {0xffe1, 0x2a}, {'b', 0}, {'c', 0}};
   for (const auto &c : cases) {
      EXPECT_EQ(VNCKeyMap_VNCKeySymToVScan(map.get(), c.keysym), c.vscan) << std::hex << c.keysym;
   }
   // The pairs with a zero or unreadable side are logged and kept with 0 there.
   EXPECT_EQ(log_.count("VNC keymap generation error: Xkeysym: 0 , Vscancode: 0x10."), 1u);
   EXPECT_EQ(log_.count("VNC keymap generation error: Xkeysym: 0x62 , Vscancode: 0."), 1u);
   EXPECT_EQ(log_.count("Xkeysym: 0x63 , Vscancode: 0x10000."), 1u);
   EXPECT_EQ(log_.count("Xkeysym: BackSpace , Vscancode: 14."), 1u);
   // The total shows that none of the good lines, nor the comment line, was reported.
   EXPECT_EQ(log_.count("VNC keymap generation error"), 4u);
   // The BackSpace line has no readable keysym either, yet its 14 is not what a lookup of 0
   // answers.
   EXPECT_EQ(VNCKeyMap_VNCKeySymToVScan(map.get(), 0), 0x10) << "the zero keysym is kept";

   // A read map has no VScan -> keysym side; that is said once per process.
   EXPECT_EQ(VNCKeyMap_VScanToVNCKeySym(map.get(), 0x1c, false), 0u);
   EXPECT_EQ(VNCKeyMap_VScanToVNCKeySym(map.get(), 0x1e, true), 0u);
   // Two lookups, one message. Because it is said once per process, an earlier test that made such
   // a lookup on a read map would leave this count at 0.
   EXPECT_EQ(log_.count("VNC: Unable to convert to VNCKeySym: No base or shift map."), 1u);
}

TEST_F(KeyMapFileTest, AnEmptyFileIsAnEmptyMap)
{
   MapPtr map(VNCKeyMap_Load(write("empty", "").c_str()), VNCKeyMap_Free);
   // An empty file is a valid map without entries, unlike the unreadable files below, which give a
   // null pointer.
   ASSERT_NE(map, nullptr);
   EXPECT_EQ(VNCKeyMap_VNCKeySymToVScan(map.get(), 'a'), 0);
}

TEST_F(KeyMapFileTest, UnreadableFilesGiveNoMap)
{
   EXPECT_EQ(VNCKeyMap_Load((dir_ + "/missing").c_str()), nullptr);
   EXPECT_EQ(VNCKeyMap_Load(dir_.c_str()), nullptr) << "a directory";
   // The value opens a quote that is never closed, so the whole file is rejected rather than the
   // one line.
   EXPECT_EQ(VNCKeyMap_Load(write("broken", "0x61 = \"0x1e\n").c_str()), nullptr)
       << "an unterminated quote";
   EXPECT_EQ(VNCKeyMap_Load(nullptr), nullptr);
}

} // namespace
