// The backend's lines for the scheduler: control characters of a message become '?', its final
// newline stays, and other bytes (UTF-8 included) pass unchanged.

#include "backendLog.h"

#include <gtest/gtest.h>

namespace {

TEST(BackendLogTest, ControlCharactersBecomeQuestionMarks)
{
   const struct {
      std::string text;
      bool keepFinalNewline;
      std::string printable;
   } cases[] = {
       {"DEBUG: title=a\nERROR: b\n", true, "DEBUG: title=a?ERROR: b\n"},
       {"a\r\tb\x7f"
        "c\x01\n",
        true, "a??b?c?\n"},
       {"a\n", false, "a?"},
       {"\n\n", true, "?\n"},
       {"", true, ""},
       {"Ü\xe2\x82\xac ok", true, "Ü\xe2\x82\xac ok"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.printable, BackendPrintable(c.text, c.keepFinalNewline))
          << testing::PrintToString(c.text);
   }
}

TEST(BackendLogTest, TheWholeFormattedLineIsCleaned)
{
   testing::internal::CaptureStderr();
   BackendLog("DEBUG: [cups-vlk] argv[%d]=%s\n", 3, "Q3\nSTATE: +forged");
   BackendLog("%s", std::string(5000, 'x').c_str());
   const std::string err = testing::internal::GetCapturedStderr();
   EXPECT_EQ("DEBUG: [cups-vlk] argv[3]=Q3?STATE: +forged\n" + std::string(5000, 'x'), err);
}

} // namespace
