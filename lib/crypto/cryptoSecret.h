// Owners of secret buffers handed out by the crypto layer: scrubbed and freed when they go.
#pragma once

#include "crypto.h"

#include <cstddef>
#include <cstdint>

// Secret bytes (Crypto_Free with their length).
struct SecretBytes {
   uint8_t *p = nullptr;
   size_t n = 0;
   SecretBytes() = default;
   ~SecretBytes() { Crypto_Free(p, n); }
   SecretBytes(const SecretBytes &) = delete;
   SecretBytes &operator=(const SecretBytes &) = delete;
};

// A secret NUL-terminated text (Crypto_FreeString).
struct SecretString {
   char *p = nullptr;
   SecretString() = default;
   explicit SecretString(char *s) : p(s) {}
   ~SecretString() { Crypto_FreeString(p); }
   SecretString(const SecretString &) = delete;
   SecretString &operator=(const SecretString &) = delete;
};
