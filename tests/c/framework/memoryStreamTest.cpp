// The ring buffer: wrap-around, zero-copy locks and their rules, and its self-test.

#include "MemoryStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr char kText[] = "0123456789ABCDEF";

std::string Drain(MemoryStream &stream)
{
   char out[64];
   int32_t n = 0;
   stream.Read(out, sizeof out, &n);
   return std::string(out, size_t(n));
}

TEST(MemoryStream, SelfTestPasses)
{
   EXPECT_TRUE(MemoryStream::UnitTests());
}

TEST(MemoryStream, WritesWrapToTheStartOfTheBuffer)
{
   MemoryStream stream("ring", 10);
   int32_t n = -1;
   EXPECT_TRUE(stream.Write(kText, 16, &n));
   EXPECT_EQ(10, n);
   EXPECT_TRUE(stream.IsFull());
   EXPECT_FALSE(stream.Write(kText, 1, &n));
   EXPECT_EQ(0, n);
   char out[4];
   ASSERT_TRUE(stream.Read(out, 4, &n));
   EXPECT_EQ("0123", std::string(out, 4));
   ASSERT_TRUE(stream.Write("WXYZ", 4, &n));
   char *piece = nullptr;
   // The wrapped bytes sit at the beginning of the buffer.
   ASSERT_TRUE(stream.LockRead(10, &piece, &n));
   EXPECT_EQ("456789", std::string(piece, size_t(n)));
   ASSERT_TRUE(stream.UnlockRead(6));
   ASSERT_TRUE(stream.LockRead(10, &piece, &n));
   EXPECT_EQ("WXYZ", std::string(piece, size_t(n)));
   EXPECT_TRUE(stream.UnlockRead(n));
   EXPECT_TRUE(stream.IsEmpty());
}

TEST(MemoryStream, WriteLockOnAnEmptyStreamOffersTheWholeBuffer)
{
   MemoryStream stream("ring", 10);
   int32_t n = 0;
   ASSERT_TRUE(stream.Write(kText, 6, &n));
   ASSERT_TRUE(stream.Read(nullptr, 6, &n));
   EXPECT_EQ(6, n);
   char *piece = nullptr;
   ASSERT_TRUE(stream.LockWrite(100, &piece, &n));
   EXPECT_EQ(10, n);
   memcpy(piece, "abc", 3);
   EXPECT_FALSE(stream.UnlockWrite(11));
   EXPECT_TRUE(stream.UnlockWrite(3));
   EXPECT_EQ("abc", Drain(stream));
}

TEST(MemoryStream, UnlockBeyondTheLockKeepsTheLock)
{
   MemoryStream stream("ring", 10);
   int32_t n = 0;
   ASSERT_TRUE(stream.Write(kText, 7, &n));
   char *piece = nullptr;
   ASSERT_TRUE(stream.LockWrite(3, &piece, &n));
   EXPECT_EQ(3, n);
   EXPECT_FALSE(stream.UnlockWrite(5));
   EXPECT_FALSE(stream.UnlockWrite(-1));
   EXPECT_FALSE(stream.LockWrite(1, &piece, &n));
   EXPECT_TRUE(stream.UnlockWrite(3));
   EXPECT_FALSE(stream.UnlockWrite(0));
   EXPECT_TRUE(stream.IsFull());
}

TEST(MemoryStream, ResetRespectsTheLocks)
{
   MemoryStream stream("ring", 10);
   int32_t n = 0;
   char *piece = nullptr;
   ASSERT_TRUE(stream.Write(kText, 4, &n));
   ASSERT_TRUE(stream.LockWrite(2, &piece, &n));
   EXPECT_FALSE(stream.Reset(true));
   EXPECT_TRUE(stream.Reset(false));
   EXPECT_TRUE(stream.IsEmpty());
   memcpy(piece, "ab", 2);
   EXPECT_TRUE(stream.UnlockWrite(2));
   EXPECT_EQ("ab", Drain(stream));
   ASSERT_TRUE(stream.Write(kText, 4, &n));
   ASSERT_TRUE(stream.LockRead(2, &piece, &n));
   EXPECT_FALSE(stream.Reset(false));
   EXPECT_FALSE(stream.Read(nullptr, 1, &n));
   EXPECT_TRUE(stream.UnlockRead(0));
   EXPECT_TRUE(stream.Reset(true));
}

TEST(MemoryStream, InitRefusesWhileLockedAndSizeZeroLeavesNoBuffer)
{
   MemoryStream stream("ring", 10);
   int32_t n = 0;
   char *piece = nullptr;
   ASSERT_TRUE(stream.LockWrite(4, &piece, &n));
   // The lock would point into a freed buffer.
   EXPECT_FALSE(stream.Init("ring", 0));
   EXPECT_EQ(10, stream.Size());
   EXPECT_TRUE(stream.UnlockWrite(0));
   EXPECT_TRUE(stream.Init("empty", 0));
   EXPECT_EQ("empty", stream.Name());
   EXPECT_EQ(0, stream.Size());
   EXPECT_FALSE(stream.Write(kText, 1, &n));
   EXPECT_FALSE(stream.LockWrite(1, &piece, &n));
   EXPECT_EQ(nullptr, piece);
   EXPECT_FALSE(stream.LockRead(1, &piece, &n));
}

TEST(MemoryStream, BadArgumentsAreRefused)
{
   MemoryStream stream("ring", 10);
   int32_t n = 5;
   char *piece = reinterpret_cast<char *>(1);
   EXPECT_FALSE(stream.Write(nullptr, 3, &n));
   EXPECT_EQ(0, n);
   EXPECT_FALSE(stream.Write(kText, 0, &n));
   EXPECT_FALSE(stream.LockRead(1, nullptr, &n));
   EXPECT_EQ(0, n);
   EXPECT_FALSE(stream.LockWrite(1, &piece, nullptr));
   EXPECT_EQ(nullptr, piece);
   EXPECT_FALSE(stream.LockWrite(0, &piece, &n));
   EXPECT_FALSE(stream.LockRead(1, &piece, &n));
   EXPECT_FALSE(stream.UnlockRead(0));
   EXPECT_TRUE(stream.Write(kText, 10, nullptr));
   EXPECT_FALSE(stream.LockWrite(1, &piece, &n));
   EXPECT_TRUE(stream.Read(nullptr, 10, nullptr));
}

} // namespace
