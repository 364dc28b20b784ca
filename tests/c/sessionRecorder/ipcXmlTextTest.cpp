// The text rules of the recorder's XML conversation: whole-text numbers per field type, quote
// restoration, the nesting bound that guards the reader, and the masked log form of documents.

#include "ipcXmlText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IpcXmlNumbers, WholeTextConvertsToTheFieldTypeOrIsRejected)
{
   struct Case {
      const char *text;
      bool u32;
      uint32_t u32Value;
      bool u64;
      uint64_t u64Value;
      bool i32;
      int32_t i32Value;
   };
   const Case cases[] = {
       {"7", true, 7, true, 7, true, 7},
       {" 42\t\n", true, 42, true, 42, true, 42},
       {"+5", true, 5, true, 5, true, 5},
       {"-1", false, 0, false, 0, true, -1},
       {"4294967295", true, 4294967295u, true, 4294967295u, false, 0},
       {"4294967296", false, 0, true, 4294967296u, false, 0},
       {"18446744073709551615", false, 0, true, UINT64_MAX, false, 0},
       {"18446744073709551616", false, 0, false, 0, false, 0},
       {"2147483647", true, 2147483647u, true, 2147483647u, true, INT32_MAX},
       {"-2147483648", false, 0, false, 0, true, INT32_MIN},
       {"-2147483649", false, 0, false, 0, false, 0},
       {"12abc", false, 0, false, 0, false, 0},
       {"1 2", false, 0, false, 0, false, 0},
       {"", false, 0, false, 0, false, 0},
       {"  ", false, 0, false, 0, false, 0},
       {"-", false, 0, false, 0, false, 0},
       {"0x10", false, 0, false, 0, false, 0},
       {"00012", true, 12, true, 12, true, 12},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string("text '") + c.text + "'");
      uint32_t u32 = 99;
      uint64_t u64 = 99;
      int32_t i32 = 99;
      EXPECT_EQ(ipcxml::ParseUint32(c.text, u32), c.u32);
      EXPECT_EQ(ipcxml::ParseUint64(c.text, u64), c.u64);
      EXPECT_EQ(ipcxml::ParseInt32(c.text, i32), c.i32);
      if (c.u32) {
         EXPECT_EQ(u32, c.u32Value);
      }
      if (c.u64) {
         EXPECT_EQ(u64, c.u64Value);
      }
      if (c.i32) {
         EXPECT_EQ(i32, c.i32Value);
      }
   }
}

TEST(IpcXmlQuotes, EveryQuotEntityBecomesOneQuote)
{
   EXPECT_EQ(ipcxml::RestoreQuotes("{&quot;a&quot;:&quot;b&quot;}"), "{\"a\":\"b\"}");
   EXPECT_EQ(ipcxml::RestoreQuotes("&quot;&quot;;"), "\"\";");
   EXPECT_EQ(ipcxml::RestoreQuotes("&amp;quot; &quot"), "&amp;quot; &quot");
   EXPECT_EQ(ipcxml::RestoreQuotes("&&quot;quot;"), "&\"quot;") << "left to right, no rescan";
   EXPECT_EQ(ipcxml::RestoreQuotes(""), "");
}

std::string Nested(int depth, const std::string &open, const std::string &close)
{
   std::string doc;
   for (int i = 0; i < depth; i++) {
      doc += open;
   }
   for (int i = 0; i < depth; i++) {
      doc += close;
   }
   return doc;
}

TEST(IpcXmlNesting, DepthIsBoundedWhateverHidesTheTags)
{
   struct Case {
      std::string doc;
      bool within;
   };
   const Case cases[] = {
       {"<Response name=\"x\" id=\"1\"><SessionList><a>1</a><b>2</b></SessionList></Response>",
        true},
       {Nested(8, "<a>", "</a>"), true},
       {Nested(9, "<a>", "</a>"), false},
       {Nested(100, "<a x='1'/>", ""), true},
       // Self-closing look-alikes inside quoted values do not close anything.
       {Nested(9, "<a x=\"/>\">", "</a>"), false},
       {Nested(9, "<a x='>'>", "</a>"), false},
       // Closing tags hidden in comments, CDATA and declarations do not lower the depth.
       {"<a><b><c><d><e><!-- </e></d></c></b></a> --><f><g><h><i>", false},
       {"<a><b><c><d><e><![CDATA[</e></d></c></b></a>]]><f><g><h><i>", false},
       {"<!DOCTYPE a [<!ELEMENT a ANY>]><a><b></b></a>", true},
       {"<?xml version=\"1.0\"?><a/>", true},
       {"", true},
       {"plain text", true},
       {"<<<<<<<<<<", true}, // one tag that never ends
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ipcxml::NestingWithin(c.doc, 8), c.within) << c.doc;
   }
}

TEST(IpcXmlLogForm, VauthValuesAreShortenedAndPasswordsMasked)
{
   struct Case {
      std::string doc;
      std::string logged;
   };
   const Case cases[] = {
       {"<Response name=\"PrepareRecordingSession\" vauth=\"AbCdEfGhIjKl\" port=\"5\"/>",
        "<Response name=\"PrepareRecordingSession\" vauth=\"AbCdEf*****\" port=\"5\"/>"},
       {"<Notify vauth = 'xyz' other=\"v\"/>", "<Notify vauth = 'xyz*****' other=\"v\"/>"},
       {"<Notify myvauth=\"secretsecret\"/>", "<Notify myvauth=\"secretsecret\"/>"},
       {"<Notify vauth=\"\"/>", "<Notify vauth=\"*****\"/>"},
       {"<Notify sessioninfo=\"{&quot;user&quot;:&quot;u&quot;,&quot;password&quot;:"
        "&quot;hunter2&quot;}\"/>",
        "<Notify sessioninfo=\"{&quot;password&quot;:&quot;***&quot;,&quot;user&quot;:"
        "&quot;u&quot;}\"/>"},
       {"<Notify sessioninfo=\"{&amp;quot;password&amp;quot; : &amp;quot;x&amp;quot;}\"/>",
        "<Notify sessioninfo=\"{&quot;password&quot;:&quot;***&quot;}\"/>"},
       {"<Request name=\"x\"/>", "<Request name=\"x\"/>"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ipcxml::MaskForLog(c.doc), c.logged);
   }
   EXPECT_EQ(ipcxml::RedactJsonForLog("{\"a\": [{\"password\": 1}], \"b\": \"c\"}"),
             "{\"a\":[{\"password\":\"***\"}],\"b\":\"c\"}");
   EXPECT_EQ(ipcxml::RedactJsonForLog("not json \"password\":\"x\", y"),
             "not json \"password\":***, y");
}

} // namespace
