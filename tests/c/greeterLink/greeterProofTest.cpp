// The greeter's proof: a signature that openssl dgst accepts, checked against the public key in
// either PEM form; and the check that the TLS peer holds that key, over real TLS sessions with
// the machine's identity and with another one.

#include "greeterLinkProtocol.h"
#include "sockLink.h"

#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A key pair made by the openssl tool: key, certificate, and the public key as SPKI and PKCS#1.
struct KeyFiles {
   explicit KeyFiles(const ScratchDir &dir, const std::string &name)
       : key(dir / (name + ".key")), cert(dir / (name + ".crt")), spki(dir / (name + ".pub")),
         pkcs1(dir / (name + ".rsapub"))
   {
      peerOutput("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                 " -keyout " + key + " -out " + cert + " 2>&1");
      peerOutput("openssl pkey -in " + key + " -pubout -out " + spki);
      peerOutput("openssl rsa -pubin -in " + spki + " -RSAPublicKey_out -out " + pkcs1 + " 2>&1");
   }
   std::string key;
   std::string cert;
   std::string spki;
   std::string pkcs1;
};

void WriteFile(const std::string &path, const std::string &bytes)
{
   std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class GreeterProofTest : public ::testing::Test {
 protected:
   ScratchDir dir_;
   KeyFiles machine_{dir_, "machine"};
   KeyFiles other_{dir_, "other"};
};

TEST_F(GreeterProofTest, AProofVerifiesWithEitherFormOfTheMachinesKeyOnly)
{
   std::vector<unsigned char> digest;
   std::vector<unsigned char> signature;
   ASSERT_TRUE(greeterMakeProof(machine_.key.c_str(), &digest, &signature));
   ASSERT_EQ(32u, digest.size());
   ASSERT_EQ(256u, signature.size());
   WriteFile(dir_ / "digest", std::string(digest.begin(), digest.end()));
   WriteFile(dir_ / "signature", std::string(signature.begin(), signature.end()));
   EXPECT_EQ("Verified OK\n",
             peerOutput("openssl dgst -sha256 -verify " + machine_.spki + " -signature " +
                        (dir_ / "signature") + " " + (dir_ / "digest")));

   const auto verify = [&](const std::string &pub, const std::vector<unsigned char> &d,
                           const std::vector<unsigned char> &s) {
      return greeterVerifySignature(pub.c_str(), d.data(), d.size(), s.data(), s.size());
   };
   EXPECT_TRUE(verify(machine_.spki, digest, signature));
   EXPECT_TRUE(verify(machine_.pkcs1, digest, signature));
   EXPECT_FALSE(verify(other_.spki, digest, signature));
   EXPECT_FALSE(verify(other_.pkcs1, digest, signature));
   std::vector<unsigned char> tampered = signature;
   tampered[100] ^= 1;
   EXPECT_FALSE(verify(machine_.spki, digest, tampered));
   std::vector<unsigned char> otherDigest = digest;
   otherDigest[0] ^= 1;
   EXPECT_FALSE(verify(machine_.spki, otherDigest, signature));
   // Each proof is new.
   std::vector<unsigned char> digest2;
   std::vector<unsigned char> signature2;
   ASSERT_TRUE(greeterMakeProof(machine_.key.c_str(), &digest2, &signature2));
   EXPECT_NE(digest, digest2);

   WriteFile(dir_ / "garbage.pub", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
   EXPECT_FALSE(verify(dir_ / "garbage.pub", digest, signature));
   EXPECT_FALSE(verify(dir_ / "missing.pub", digest, signature));
   EXPECT_FALSE(greeterMakeProof((dir_ / "missing.key").c_str(), &digest, &signature));
}

// A TLS session whose server shows cert and key; the client's SSL is kept for the checks.
struct TlsPair {
   TlsPair(const std::string &cert, const std::string &key)
   {
      int fds[2];
      EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
      server = sockContainerNew();
      sockContainerSetFd(server, fds[0]);
      sockContainerSetCertFile(server, cert.c_str());
      sockContainerSetKeyFile(server, key.c_str());
      client = sockContainerNew();
      sockContainerSetFd(client, fds[1]);
      int accepted = -1;
      std::thread t([&] { accepted = sockSslAccept(server); });
      connected = sockSslConnect(client) == 0;
      t.join();
      connected = connected && accepted == 0;
   }
   ~TlsPair()
   {
      sockContainerFree(&server);
      sockContainerFree(&client);
   }
   SSL *ssl() { return sockContainerGetSsl(client); }
   SockContainer *server = nullptr;
   SockContainer *client = nullptr;
   bool connected = false;
};

TEST_F(GreeterProofTest, OnlyAPeerShowingTheMachinesKeyPassesWithItsProof)
{
   std::vector<unsigned char> digest;
   std::vector<unsigned char> signature;
   ASSERT_TRUE(greeterMakeProof(machine_.key.c_str(), &digest, &signature));
   // A file with the certificate before the key block still names the key.
   WriteFile(dir_ / "both.pub", ReadFile(machine_.cert) + ReadFile(machine_.spki));

   TlsPair genuine(machine_.cert, machine_.key);
   ASSERT_TRUE(genuine.connected);
   for (const std::string &pub : {machine_.spki, machine_.pkcs1, dir_ / "both.pub"}) {
      EXPECT_TRUE(greeterPeerKeyMatches(genuine.ssl(), pub.c_str())) << pub;
      EXPECT_TRUE(greeterVerifyPeerProof(genuine.ssl(), pub.c_str(), digest.data(), digest.size(),
                                         signature.data(), signature.size()))
          << pub;
   }
   EXPECT_FALSE(greeterPeerKeyMatches(genuine.ssl(), other_.spki.c_str()));
   EXPECT_FALSE(greeterPeerKeyMatches(genuine.ssl(), other_.pkcs1.c_str()));
   EXPECT_FALSE(greeterPeerKeyMatches(nullptr, machine_.spki.c_str()));

   // A captured proof replayed over a session of another identity.
   TlsPair replay(other_.cert, other_.key);
   ASSERT_TRUE(replay.connected);
   EXPECT_FALSE(greeterPeerKeyMatches(replay.ssl(), machine_.spki.c_str()));
   EXPECT_FALSE(greeterVerifyPeerProof(replay.ssl(), machine_.spki.c_str(), digest.data(),
                                       digest.size(), signature.data(), signature.size()));
   // The right session with a proof of another key.
   std::vector<unsigned char> foreignDigest;
   std::vector<unsigned char> foreignSignature;
   ASSERT_TRUE(greeterMakeProof(other_.key.c_str(), &foreignDigest, &foreignSignature));
   EXPECT_FALSE(greeterVerifyPeerProof(genuine.ssl(), machine_.spki.c_str(), foreignDigest.data(),
                                       foreignDigest.size(), foreignSignature.data(),
                                       foreignSignature.size()));
}

} // namespace
