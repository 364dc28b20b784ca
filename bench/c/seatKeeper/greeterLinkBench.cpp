// The set-up of one greeter link, both ends in this process: the launcher's connectGreeter (bind,
// connect, TLS client, peer check, the greeter's proof read and verified against the public key
// file, the client magic sent) against a greeter end built from the same link layer as the
// greeter does it (accept, TLS server with the certificate and key it read at start, an RSA-2048
// proof, the magic read and compared). Beside it the bare minimum: an SSL_accept/SSL_connect pair
// over a socketpair with contexts from keys already in memory, one RSA-2048 signature and its
// check. Goal: the link within 1.2x of the bare pair.

#include "GreeterConnectionMgr.h"
#include "greeterLinkProtocol.h"
#include "sockLink.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char kMagic[] = "0123456789abcdefghijABCDEFGHIJ0123456789";

// The greeter's identity and the machine's public key in a folder of their own.
class Identity {
 public:
   Identity()
   {
      char folder[] = "/tmp/greeterLinkBenchXXXXXX";
      dir_ = mkdtemp(folder);
      const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                               "/CN=bench -keyout " +
                               key() + " -out " + cert() + " >/dev/null 2>&1 && openssl pkey -in " +
                               key() + " -pubout -out " + pub();
      if (system(make.c_str()) != 0) {
         fprintf(stderr, "openssl could not make the bench identity\n");
         abort();
      }
      FILE *f = fopen(magic().c_str(), "w");
      fputs(kMagic, f);
      fclose(f);
   }
   ~Identity()
   {
      const std::string remove = "rm -rf " + dir_;
      if (system(remove.c_str()) != 0) {
         fprintf(stderr, "could not remove %s\n", dir_.c_str());
      }
   }
   std::string cert() const { return dir_ + "/rui.crt"; }
   std::string key() const { return dir_ + "/rui.key"; }
   std::string pub() const { return dir_ + "/rui.pub"; }
   std::string magic() const { return dir_ + "/ipc.magic"; }

 private:
   std::string dir_;
};

const Identity &identity()
{
   static Identity id;
   return id;
}

bool sendBls(SSL *ssl, int type, const std::vector<unsigned char> &data)
{
   std::vector<uint8_t> frame(data.size() + 5);
   const int n = static_cast<int>(data.size());
   return sockPack(frame.data(), frame.size(), "WBLS", n + 5, type, n, data.data()) == n + 5 &&
          sockWriteAll(ssl, frame.data(), static_cast<uint16_t>(frame.size())) >= 0;
}

// The certificate and key as the greeter holds them after its start.
struct HeldIdentity {
   X509 *cert = nullptr;
   EVP_PKEY *key = nullptr;
   HeldIdentity()
   {
      FILE *c = fopen(identity().cert().c_str(), "r");
      cert = PEM_read_X509(c, nullptr, nullptr, nullptr);
      fclose(c);
      FILE *k = fopen(identity().key().c_str(), "r");
      key = PEM_read_PrivateKey(k, nullptr, nullptr, nullptr);
      fclose(k);
   }
};

const HeldIdentity &held()
{
   static HeldIdentity h;
   return h;
}

// The greeter's end of one link on name; true when the launcher proved itself.
bool serveOneLink(const std::string &name)
{
   const int fd = sockUnixAccept(SOCK_STREAM, name.c_str(), 128);
   if (fd < 0) {
      return false;
   }
   SockContainer *c = sockContainerNew();
   sockContainerSetFd(c, fd);
   sockContainerSetCertFile(c, identity().cert().c_str());
   sockContainerSetKeyFile(c, identity().key().c_str());
   sockContainerSetIdentity(c, held().cert, held().key);
   bool proven = false;
   std::vector<unsigned char> digest;
   std::vector<unsigned char> signature;
   if (sockSslAccept(c) == 0 && greeterMakeProofWith(held().key, &digest, &signature)) {
      SSL *ssl = sockContainerGetSsl(c);
      if (sendBls(ssl, GREETER_OUT_PROOF_DIGEST, digest) &&
          sendBls(ssl, GREETER_OUT_PROOF_SIGNATURE, signature)) {
         std::vector<uint8_t> buf(SOCK_MAX_FRAME);
         uint8_t *p = buf.data();
         const int body = sockReadMsg(ssl, &p);
         proven = body == static_cast<int>(sizeof kMagic - 1) + 3 && buf[0] == 0 &&
                  memcmp(buf.data() + 3, kMagic, sizeof kMagic - 1) == 0;
      }
   }
   sockContainerFree(&c);
   return proven;
}

void BM_GreeterLinkSetUp(benchmark::State &state)
{
   const Identity &id = identity();
   held();
   int n = 0;
   for (auto _ : state) {
      state.PauseTiming();
      const std::string suffix = ":bench" + std::to_string(getpid()) + "." + std::to_string(n++);
      bool served = false;
      std::thread greeter([&] { served = serveOneLink("@vlkbench-recver" + suffix); });
      while (!sockUnixFindListening(("@vlkbench-recver" + suffix).c_str())) {
         usleep(100);
      }
      GreeterConnectionMgr link;
      link.setTlsFiles(id.cert(), id.key());
      link.setProofFiles(id.pub(), id.magic());
      link.setUnixEndpoints(SOCK_STREAM, "@vlkbench-sender", "@vlkbench-recver", suffix, 0);
      link.setExpectedPeerPid(getpid());
      state.ResumeTiming();

      const bool connected = link.connectGreeter();
      greeter.join();
      if (!connected || !served) {
         state.SkipWithError("the link was not set up");
         break;
      }
      state.PauseTiming();
      link.release();
      state.ResumeTiming();
   }
}
BENCHMARK(BM_GreeterLinkSetUp)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keys and certificate parsed once, for the bare pair.
struct BareKeys {
   EVP_PKEY *key = nullptr;
   X509 *cert = nullptr;
   BareKeys()
   {
      FILE *k = fopen(identity().key().c_str(), "r");
      key = PEM_read_PrivateKey(k, nullptr, nullptr, nullptr);
      fclose(k);
      FILE *c = fopen(identity().cert().c_str(), "r");
      cert = PEM_read_X509(c, nullptr, nullptr, nullptr);
      fclose(c);
   }
};

void BM_BareTlsPairWithOneSignature(benchmark::State &state)
{
   static BareKeys keys;
   for (auto _ : state) {
      state.PauseTiming();
      int fds[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
      unsigned char digest[32];
      RAND_bytes(digest, sizeof digest);
      std::vector<unsigned char> signature(256);
      size_t signatureLength = signature.size();
      bool verified = false;
      std::thread server([&] {
         SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
         SSL_CTX_use_certificate(ctx, keys.cert);
         SSL_CTX_use_PrivateKey(ctx, keys.key);
         SSL *ssl = SSL_new(ctx);
         SSL_set_fd(ssl, fds[0]);
         if (SSL_accept(ssl) == 1) {
            EVP_MD_CTX *md = EVP_MD_CTX_new();
            EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, keys.key);
            EVP_DigestSign(md, signature.data(), &signatureLength, digest, sizeof digest);
            EVP_MD_CTX_free(md);
            SSL_write(ssl, signature.data(), static_cast<int>(signatureLength));
         }
         SSL_free(ssl);
         SSL_CTX_free(ctx);
      });
      state.ResumeTiming();

      SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
      SSL *ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fds[1]);
      if (SSL_connect(ssl) == 1) {
         std::vector<unsigned char> got(256);
         int have = 0;
         for (int r; have < 256 && (r = SSL_read(ssl, got.data() + have, 256 - have)) > 0;) {
            have += r;
         }
         EVP_MD_CTX *md = EVP_MD_CTX_new();
         EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(keys.cert));
         verified = EVP_DigestVerify(md, got.data(), have, digest, sizeof digest) == 1;
         EVP_MD_CTX_free(md);
      }
      server.join();
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      if (!verified) {
         state.SkipWithError("the bare pair failed");
         break;
      }
      state.PauseTiming();
      close(fds[0]);
      close(fds[1]);
      state.ResumeTiming();
   }
}
BENCHMARK(BM_BareTlsPairWithOneSignature)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
