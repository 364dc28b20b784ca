// Typed parameters and return values of RPC messages through the fake service's channel context
// and variant tables: every value type there and back, names, the index checks, and the success
// tests of the appenders.

#include "ZNXServiceCommand.h"
#include "znxTestSupport.h"

#include <cmath>

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

class RpcCommandTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      FakeZnx_Reset();
      ProxyLines::Take();
      const ZNX_SERVICE_QUERY_INTERFACE query = FakeZnx_QueryInterface();
      ZnxInterfaceId id;
      ZnxMakeInterfaceId(ZNX_IID_CONTEXT_V2, &id);
      ASSERT_TRUE(query.QueryInterface(&id, context_));
      ZnxMakeInterfaceId(ZNX_IID_VARIANT, &id);
      ASSERT_TRUE(query.QueryInterface(&id, variant_));
      ZnxMakeInterfaceId(ZNX_IID_OBJECT_V4, &id);
      ASSERT_TRUE(query.QueryInterface(&id, object_));
      using CreateFn = bool (*)(void *, void **);
      ASSERT_TRUE(ZnxSlot<CreateFn>(object_, 5)(nullptr, &message_));
      FakeZnx_ClearCalls();
   }
   void TearDown() override { FakeZnx_Reset(); }
   ZNXServiceCommand Command() { return ZNXServiceCommand(context_, variant_, message_); }

   void *context_[ZNX_CONTEXT_SLOTS] = {};
   void *variant_[ZNX_VARIANT_SLOTS] = {};
   void *object_[ZNX_OBJECT_SLOTS] = {};
   void *message_ = nullptr;
};

TEST_F(RpcCommandTest, EveryValueTypeGoesInWithItsSetterAndComesBack)
{
   ZNXServiceCommand command = Command();
   const ZNX_RPC_BLOB blob = {3, "abc"};
   // In the order of the value types: each adder uses the setter of its type.
   EXPECT_TRUE(command.AddParam(char(-5)));
   EXPECT_TRUE(command.AddParam(short(-300)));
   EXPECT_TRUE(command.AddParam((unsigned short)(65000)));
   EXPECT_TRUE(command.AddParam(int32_t(-70000)));
   EXPECT_TRUE(command.AddParam(uint32_t(4000000000u)));
   EXPECT_TRUE(command.AddParam(int64_t(-(int64_t(1) << 40))));
   EXPECT_TRUE(command.AddParam(uint64_t(1) << 63));
   EXPECT_TRUE(command.AddParam(1.5f));
   EXPECT_TRUE(command.AddParam(2.25));
   EXPECT_TRUE(command.AddParam("text"));
   EXPECT_TRUE(command.AddParam(&blob));
   ASSERT_EQ(command.GetParamCount(), 11);
   const int64_t integers[] = {-5, -300, 65000, -70000, 4000000000ll, -(int64_t(1) << 40)};
   for (int i = 0; i < 11; i++) {
      SCOPED_TRACE(i);
      ZNX_RPC_VARIANT v{};
      ASSERT_TRUE(command.GetParam(i, &v));
      EXPECT_EQ(v.type, uint32_t(ZNX_VT_CHAR + i));
      if (i < 6) {
         EXPECT_EQ(v.value.i, integers[i]);
      }
   }
   ZNX_RPC_VARIANT v{};
   ASSERT_TRUE(command.GetParam(6, &v));
   EXPECT_EQ(v.value.u, uint64_t(1) << 63);
   ASSERT_TRUE(command.GetParam(7, &v));
   EXPECT_EQ(v.value.d, 1.5);
   ASSERT_TRUE(command.GetParam(9, &v));
   EXPECT_STREQ(v.value.s, "text");
   ASSERT_TRUE(command.GetParam(10, &v));
   EXPECT_EQ(v.value.blob, &blob);
   EXPECT_EQ(FakeZnx_CallCount("AppendParam"), 11u);
}

TEST_F(RpcCommandTest, NamedParametersAndReturnValuesKeepTheirFamilies)
{
   ZNXServiceCommand command = Command();
   EXPECT_TRUE(command.AddNamedParam(uint32_t(7), std::string("width")));
   EXPECT_TRUE(command.AddNamedParam("v", std::string("label")));
   EXPECT_TRUE(command.AppendReturnVal(int64_t(-9)));
   EXPECT_TRUE(command.AppendReturnVal(0.5));
   EXPECT_EQ(command.GetParamCount(), 2);
   EXPECT_EQ(command.GetReturnValCount(), 2);
   std::string name;
   ZNX_RPC_VARIANT v{};
   ASSERT_TRUE(command.GetNamedParam(1, name, &v));
   EXPECT_EQ(name, "label");
   EXPECT_STREQ(v.value.s, "v");
   ASSERT_TRUE(command.GetNamedParam(0, name, &v));
   EXPECT_EQ(name, "width");
   EXPECT_EQ(v.value.u, 7u);
   ASSERT_TRUE(command.GetReturnVal(0, &v));
   EXPECT_EQ(v.type, uint32_t(ZNX_VT_INT64));
   EXPECT_EQ(v.value.i, -9);
   ASSERT_TRUE(command.GetReturnVal(1, &v));
   EXPECT_EQ(v.value.d, 0.5);
   EXPECT_NE(FakeCalls().find("GetNamedParam(1, 256)"), std::string::npos) << "a 256-byte name";
}

TEST_F(RpcCommandTest, IndexesOutsideTheCountAreRefusedWithoutAskingTheService)
{
   ZNXServiceCommand command = Command();
   ASSERT_TRUE(command.AddParam(int32_t(1)));
   ASSERT_TRUE(command.AppendReturnVal(int32_t(2)));
   FakeZnx_ClearCalls();
   ZNX_RPC_VARIANT v{};
   std::string name;
   struct Case {
      int index;
      std::string text;
   } const cases[] = {{1, "Index [1] out of range [1].\n"},
                      {-1, "Index [-1] out of range [1].\n"},
                      {INT32_MIN, "Index [-2147483648] out of range [1].\n"},
                      {INT32_MAX, "Index [2147483647] out of range [1].\n"}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.index);
      ProxyLines::Take();
      EXPECT_FALSE(command.GetParam(c.index, &v));
      EXPECT_FALSE(command.GetNamedParam(c.index, name, &v));
      EXPECT_FALSE(command.GetReturnVal(c.index, &v));
      const std::vector<std::string> lines = ProxyLines::Take();
      for (const char *function : {"GetParam()", "GetNamedParam()", "GetReturnVal()"}) {
         EXPECT_TRUE(ProxyLines::Has(lines, std::string(function) + "|" + c.text)) << function;
      }
   }
   EXPECT_EQ(FakeCalls(), "") << "no reader reached the service";
   // A count that claims more than the message holds: the service's refusal is reported.
   FakeZnx_SetResult("ParamCount", 5);
   EXPECT_FALSE(command.GetParam(3, &v));
   EXPECT_TRUE(Logged("Failed to get parameter at index [3].\n"));
   EXPECT_FALSE(command.GetNamedParam(3, name, &v));
   EXPECT_TRUE(Logged("Failed to get param at index [3].\n"));
}

TEST_F(RpcCommandTest, TheAppendersSuccessTestsDiffer)
{
   struct Case {
      const char *slot;
      int64_t result;
      bool param;
      bool returnVal;
   } const cases[] = {
       {"AppendParam", 1, true, true},      {"AppendParam", 2, false, true},
       {"AppendParam", 0, false, true},     {"AppendReturnVal", 2, true, true},
       {"AppendReturnVal", -1, true, true}, {"AppendReturnVal", 0, true, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.slot) + " answering " + std::to_string(c.result));
      FakeZnx_SetResult("AppendParam", 1);
      FakeZnx_SetResult("AppendReturnVal", 1);
      FakeZnx_SetResult(c.slot, c.result);
      ZNXServiceCommand command = Command();
      ProxyLines::Take();
      EXPECT_EQ(command.AddParam(uint64_t(1)), c.param);
      EXPECT_EQ(command.AddNamedParam(uint64_t(1), "n"), c.param);
      EXPECT_EQ(command.AppendReturnVal(uint64_t(1)), c.returnVal);
      const std::vector<std::string> lines = ProxyLines::Take();
      EXPECT_EQ(ProxyLines::Has(lines, "Failed to append parameter.\n"), !c.param);
      EXPECT_EQ(ProxyLines::Has(lines, "Failed to append return value.\n"), !c.returnVal);
   }
}

TEST_F(RpcCommandTest, AValueTheVariantRefusesIsNotAppended)
{
   FakeZnx_SetResult("VariantSet", 0);
   ZNXServiceCommand command = Command();
   EXPECT_FALSE(command.AddParam("text"));
   EXPECT_FALSE(command.AddNamedParam(1.0f, "n"));
   EXPECT_FALSE(command.AppendReturnVal(short(3)));
   EXPECT_TRUE(Logged("Failed to create variant.\n"));
   EXPECT_EQ(FakeCalls(), "") << "nothing appended";
   FakeZnx_SetResult("VariantSet", 1);
   FakeZnx_SetResult("VariantInit", 0);
   EXPECT_FALSE(command.AddParam(char('x')));
   EXPECT_EQ(FakeCalls(), "");
}

TEST_F(RpcCommandTest, ContextSlotsTwoAndThreeGetTheMessageAndTheArgument)
{
   ZNXServiceCommand command = Command();
   EXPECT_EQ(command.ContextSlot2(11), 42);
   FakeZnx_SetResult("ContextSlot3", 0);
   EXPECT_FALSE(command.ContextSlot3(12));
   EXPECT_EQ(FakeCalls(), "ContextSlot2(11)\nContextSlot3(12)\n");
   void *empty[ZNX_CONTEXT_SLOTS] = {};
   ZNXServiceCommand bare(empty, variant_, message_);
   EXPECT_EQ(bare.ContextSlot2(1), 0);
   EXPECT_EQ(bare.GetParamCount(), 0);
   EXPECT_FALSE(bare.AddParam(1.0));
}

} // namespace
