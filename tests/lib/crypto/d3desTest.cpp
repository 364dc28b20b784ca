// DES against the NIST SP 800-17 known-answer tables and against TripleDES with a repeated key.

#include "d3des.h"

#include "peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

// Checks DES one 8-byte block at a time through key schedules that deskey builds for a fixed
// direction. Keys written in standard bit order pass through reverse and vncKey first, while
// password tests go through vncResponse, which makes its own schedule per call. The tests cover
// published answers in both directions, a schedule copied by way of plain words, password cutting,
// two threads at once, and a comparison with Python. No state is shared between tests.
uint8_t reverse(uint8_t b)
{
   uint8_t r = 0;
   for (int i = 0; i < 8; i++) {
      r = uint8_t(r << 1 | ((b >> i) & 1));
   }
   return r;
}

// The VNC convention reads key bits least significant first: a standard DES key maps to ours
// by reversing each byte.
void vncKey(const std::vector<uint8_t> &stdKey, uint8_t out[8])
{
   // Bits flip within a byte while the bytes keep their places: 01 becomes 80 and 13 becomes c8.
   // Eight elements are read, so stdKey must hold at least that many.
   for (int i = 0; i < 8; i++) {
      out[i] = reverse(stdKey[i]);
   }
}

struct Kat {
   const char *key;
   const char *plain;
   const char *cipher;
};

// SP 800-17 tables: variable plaintext, inverse permutation, variable key, permutation
// operation and substitution tables (a selection of rows of each).
const Kat kKats[] = {
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
    {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
    {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    {"1046913489980131", "0000000000000000", "88d55e54f54c97b4"},
    {"1007103489988020", "0000000000000000", "0c0cc00c83ea48fd"},
    {"7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},
    {"0131d9619dc1376e", "5cd54ca83def57da", "7a389d10354bd271"},
    {"07a1133e4a0b2686", "0248d43806f67172", "868ebb51cab4599a"},
    {"3849674c2602319e", "51454b582ddf440a", "7178876e01f19b2a"},
    {"04b915ba43feb5b6", "42fd443059577fa2", "af37fb421f8c4095"},
    {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
};

TEST(DesTest, KnownAnswersBothDirections)
{
   for (const Kat &k : kKats) {
      SCOPED_TRACE(k.key);
      uint8_t key[8];
      vncKey(peer::unhex(k.key), key);
      std::vector<uint8_t> plain = peer::unhex(k.plain);
      // The direction is fixed when the schedule is built, so encrypting and decrypting need one
      // schedule each.
      DesKeySchedule enc, dec;
      deskey(&enc, key, DES_DIRECTION_ENCRYPT);
      deskey(&dec, key, DES_DIRECTION_DECRYPT);
      uint8_t out[8];
      des(&enc, plain.data(), out);
      EXPECT_EQ(peer::hex(out, 8), k.cipher);
      // Decrypting in place also checks that des accepts the same buffer as input and output.
      des(&dec, out, out);
      EXPECT_EQ(peer::hex(out, 8), k.plain);
   }
}

TEST(DesTest, CookedScheduleRoundTripsThroughCpkeyAndUsekey)
{
   uint8_t key[8] = {'s', 'e', 'c', 'r', 'e', 't', 0, 0};
   DesKeySchedule a, b;
   deskey(&a, key, DES_DIRECTION_ENCRYPT);
   uint32_t words[DES_COOKED_WORDS];
   cpkey(&a, words);
   // b is filled from the words alone and never sees the key, so equal responses below show that
   // the words carry the complete schedule.
   usekey(&b, words);
   // Fifteen characters and the terminating NUL fill the two 8-byte blocks exactly.
   uint8_t challenge[16] = "0123456789abcde";
   uint8_t r1[16], r2[16];
   des(&a, challenge, r1);
   des(&a, challenge + 8, r1 + 8);
   des(&b, challenge, r2);
   des(&b, challenge + 8, r2 + 8);
   EXPECT_EQ(memcmp(r1, r2, 16), 0);
}

// The VNC response: the password is cut or zero-padded to 8 bytes.
void vncResponse(const char *password, const uint8_t challenge[16], uint8_t out[16])
{
   // The zeros are the padding: "passwor" leaves the last key byte at 00.
   uint8_t key[8] = {};
   // strnlen stops at 8, so "password123" contributes only "password", and a shorter password is
   // not read past its NUL.
   memcpy(key, password, strnlen(password, 8));
   DesKeySchedule ks;
   deskey(&ks, key, DES_DIRECTION_ENCRYPT);
   // Copying first leaves the caller's challenge untouched, since the two blocks are then
   // encrypted in place.
   memcpy(out, challenge, 16);
   des(&ks, out, out);
   des(&ks, out + 8, out + 8);
}

TEST(DesTest, PasswordsLongerThanEightBytesAreCut)
{
   uint8_t challenge[16];
   for (int i = 0; i < 16; i++) {
      // Gives 3, 20, 37 and so on; the last value, 258, wraps to 2.
      challenge[i] = uint8_t(i * 17 + 3);
   }
   uint8_t a[16], b[16], c[16];
   vncResponse("password", challenge, a);
   vncResponse("password123", challenge, b);
   vncResponse("passwor", challenge, c);
   EXPECT_EQ(memcmp(a, b, 16), 0);
   EXPECT_NE(memcmp(a, c, 16), 0);
}

TEST(DesTest, ConcurrentSchedulesDoNotMix)
{
   uint8_t challenge[16] = "concurrent-test";
   uint8_t expectA[16], expectB[16];
   // The expected responses are computed before a second thread exists, so they cannot be
   // disturbed by the overlap under test.
   vncResponse("alpha", challenge, expectA);
   vncResponse("bravo", challenge, expectB);
   // Each worker writes only its own element, so the flags need no lock.
   bool ok[2] = {true, true};
   auto worker = [&](int idx) {
      for (int i = 0; i < 2000; i++) {
         uint8_t r[16];
         vncResponse(idx == 0 ? "alpha" : "bravo", challenge, r);
         if (memcmp(r, idx == 0 ? expectA : expectB, 16) != 0) {
            ok[idx] = false;
         }
      }
   };
   std::thread t0(worker, 0), t1(worker, 1);
   // Both joins must come before the flags are read and before the locals captured by reference go
   // out of scope.
   t0.join();
   t1.join();
   EXPECT_TRUE(ok[0]);
   EXPECT_TRUE(ok[1]);
}

// TripleDES with one key repeated three times is single DES.
TEST(DesTest, MatchesPythonTripleDesWithRepeatedKey)
{
   if (!peer::havePythonCryptography()) {
      GTEST_SKIP() << "python3 cryptography not installed";
   }
   const char *stdKeyHex = "133457799bbcdff1";
   const char *plainHex = "0123456789abcdef00112233445566778899aabbccddeeff";
   // Triple DES encrypts, decrypts and encrypts again; with equal keys the first two steps cancel
   // out. ECB without padding needs whole blocks, and the 24 bytes of plaintext are three.
   std::string script =
       "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
       "k = bytes.fromhex('" +
       std::string(stdKeyHex) +
       "') * 3\n"
       "e = Cipher(algorithms.TripleDES(k), modes.ECB()).encryptor()\n"
       "print((e.update(bytes.fromhex('" +
       std::string(plainHex) + "')) + e.finalize()).hex())\n";
   std::string path = peer::writeTemp("tdes.py", script.data(), script.size());
   std::string expected = peerOutput("/usr/bin/python3 -W ignore " + path + " 2>/dev/null");
   unlink(path.c_str());
   // Empty output means that the script failed, which is reported here and not as a wrong cipher
   // text.
   ASSERT_FALSE(expected.empty());
   uint8_t key[8];
   vncKey(peer::unhex(stdKeyHex), key);
   DesKeySchedule ks;
   deskey(&ks, key, DES_DIRECTION_ENCRYPT);
   std::vector<uint8_t> plain = peer::unhex(plainHex);
   std::vector<uint8_t> out(plain.size());
   for (size_t i = 0; i < plain.size(); i += 8) {
      des(&ks, plain.data() + i, out.data() + i);
   }
   // Python's print ends the line, hence the added newline.
   EXPECT_EQ(peer::hex(out) + "\n", expected);
}

} // namespace
