/*
 * The Sec-WebSocket-Key and Sec-WebSocket-Accept values of the handshake.
 */

#include <cstring>

#include "base64.h"
#include "random.h"
#include "sha1.h"
#include "webSocketHandshake.h"

namespace {

constexpr char kHandshakeGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kClientKeyBytes = 16;

void acceptDigest(const char *key, uint8_t digest[VLK_SHA1_HASH_LEN])
{
   VLK_SHA1_CTX ctx;
   VLK_SHA1Init(&ctx);
   VLK_SHA1Update(&ctx, reinterpret_cast<const uint8_t *>(key), strlen(key));
   VLK_SHA1Update(&ctx, reinterpret_cast<const uint8_t *>(kHandshakeGuid),
                  sizeof kHandshakeGuid - 1);
   VLK_SHA1Final(digest, &ctx);
}

} // namespace

bool WebSocketComputeAccept(const char *key, char *out)
{
   uint8_t digest[VLK_SHA1_HASH_LEN];
   acceptDigest(key, digest);
   return Base64_Encode(digest, sizeof digest, out, kWebSocketAcceptChars + 1, nullptr);
}

bool WebSocketCheckAccept(const char *key, const char *answer)
{
   uint8_t want[VLK_SHA1_HASH_LEN];
   acceptDigest(key, want);
   /* Room for more than a digest, so that a longer value is seen as such. */
   uint8_t got[VLK_SHA1_HASH_LEN + 4];
   size_t gotLen = 0;
   return Base64_Decode(answer, got, sizeof got, &gotLen) && gotLen == sizeof want &&
          memcmp(got, want, sizeof want) == 0;
}

bool WebSocketMakeClientKey(char *out)
{
   uint8_t nonce[kClientKeyBytes];
   if (!Random_Crypto(sizeof nonce, nonce)) {
      return false;
   }
   return Base64_Encode(nonce, sizeof nonce, out, kWebSocketKeyChars + 1, nullptr);
}
