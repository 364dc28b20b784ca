// The IPC client's handshake and receive path over a memory BIO pair standing in for the TLS
// session: server bytes come from the input, the client's writes go to a sink. The first byte
// picks the mode and the size of each read: the handshake on raw input, the handshake after a
// valid server proof made with a key of the harness (so the client information, the ready frame
// and the frames after it are reached), or frames after the handshake. Every outcome is a
// defined failure or success; reads never pass the input; no buffer grows past the bytes
// received; queued frames never exceed the queue's capacity.

#include "ipcClient.h"
#include "ipcClientInt.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string>
#include <unistd.h>

namespace {

class BioLink : public ipc::Link {
 public:
   BioLink(BIO *in, BIO *out, size_t chunk) : in_(in), out_(out), chunk_(chunk) {}
   long readSome(void *buffer, size_t length, int64_t) override
   {
      const int n = BIO_read(in_, buffer, int(std::min({length, chunk_, size_t(INT32_MAX)})));
      return n > 0 ? n : 0;
   }
   bool writeAll(const void *data, size_t length) override
   {
      return BIO_write(out_, data, int(length)) == int(length);
   }

 private:
   BIO *in_;
   BIO *out_;
   size_t chunk_;
};

std::string gProof; // a hash frame and its valid signature frame
std::string gKeyPath;

std::string Frame(uint32_t type, const std::string &payload)
{
   const uint32_t header[2] = {htonl(type), htonl(uint32_t(payload.size()))};
   return std::string(reinterpret_cast<const char *>(header), sizeof header) + payload;
}

void MakeKeyAndProof()
{
   EVP_PKEY *key = EVP_RSA_gen(2048);
   char path[] = "/tmp/vlkIpcFuzzKeyXXXXXX";
   const int fd = mkstemp(path);
   FILE *f = fdopen(fd, "w");
   PEM_write_PUBKEY(f, key);
   fclose(f);
   gKeyPath = path;
   const std::string hash(32, '\x5a');
   EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
   EVP_PKEY_sign_init(ctx);
   EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
   EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
   std::string signature(256, '\0');
   size_t length = signature.size();
   EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char *>(&signature[0]), &length,
                 reinterpret_cast<const unsigned char *>(hash.data()), hash.size());
   signature.resize(length);
   EVP_PKEY_CTX_free(ctx);
   EVP_PKEY_free(key);
   gProof = Frame(IPC_MSG_TYPE_SERVER_HASH, hash) + Frame(IPC_MSG_TYPE_SERVER_SIGNATURE, signature);
}

void ReceiveAll(size_t inputBytes)
{
   BlockingQueue *queue = blockingQueueCreate(IPC_QUEUE_CAPACITY);
   char *payload;
   uint32_t length;
   while (ipc::ReceiveFrame(&payload, &length)) {
      if (length > inputBytes || payload[length] != '\0') {
         abort();
      }
      if (blockingQueueSize(queue) == IPC_QUEUE_CAPACITY) {
         BlockingQueueEntry *oldest = blockingQueueGet(queue, 1);
         free(oldest->buffer);
         free(oldest);
      }
      if (!blockingQueueAdd(queue, payload, length, nullptr, 1) ||
          blockingQueueSize(queue) > IPC_QUEUE_CAPACITY) {
         abort();
      }
   }
   blockingQueueDestroy(queue);
   free(queue);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool ready = [] {
      MakeKeyAndProof();
      ipc::TestSetPaths({"/nonexistent/ipc.port", "/nonexistent/ipc.magic", gKeyPath.c_str()});
      return true;
   }();
   if (!ready || size == 0) {
      return 0;
   }
   const int mode = data[0] % 3;
   const size_t chunk = size_t(data[0] / 3) + 1;
   std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
   if (mode == 1) {
      input = gProof + input;
   }
   BIO *in = BIO_new_mem_buf(input.data(), int(input.size()));
   BIO *out = BIO_new(BIO_s_mem());
   BioLink link(in, out, chunk);

   memset(&g_ipcData, 0, sizeof g_ipcData);
   pthread_mutex_init(&g_ipcData.writeLock, nullptr);
   char name[] = "FuzzClient";
   char magic[] = "FuzzMagicFuzzMagicFuzzMagicFuzzMagicFuzz";
   g_ipcData.clientName = name;
   g_ipcData.magic = magic;
   ipc::TestSetLink(&link);
   if (mode == 2) {
      ReceiveAll(input.size());
   } else if (ipc::ServerHandshake()) {
      ReceiveAll(input.size());
   } else if (mode == 1 && input.size() >= gProof.size() + 12 &&
              input.compare(gProof.size(), 4, std::string("\0\0\0\x07", 4)) == 0) {
      abort(); // a valid proof followed by a ready frame is a completed handshake
   }
   ipc::TestSetLink(nullptr);
   pthread_mutex_destroy(&g_ipcData.writeLock);
   memset(&g_ipcData, 0, sizeof g_ipcData);
   BIO_free(in);
   BIO_free(out);
   return 0;
}
