// Helpers for tests that check results against command-line peers.
#pragma once

#include "peerCommand.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace peer {

inline std::string hex(const uint8_t *p, size_t n)
{
   static const char kDigits[] = "0123456789abcdef";
   std::string s;
   for (size_t i = 0; i < n; i++) {
      s += kDigits[p[i] >> 4];
      s += kDigits[p[i] & 15];
   }
   return s;
}

inline std::string hex(const std::vector<uint8_t> &v)
{
   return hex(v.data(), v.size());
}

inline std::vector<uint8_t> unhex(const std::string &s)
{
   std::vector<uint8_t> v;
   for (size_t i = 0; i + 1 < s.size(); i += 2) {
      v.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
   }
   return v;
}

// Writes bytes to a fresh file in the test's temporary directory and returns its path.
inline std::string writeTemp(const std::string &name, const void *data, size_t n)
{
   const char *dir = getenv("TMPDIR");
   std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/vlkcrypto-" +
                      std::to_string(getpid()) + "-" + name;
   FILE *f = fopen(path.c_str(), "wb");
   if (f != nullptr) {
      fwrite(data, 1, n, f);
      fclose(f);
   }
   return path;
}

inline bool havePythonCryptography()
{
   return peerOutput("/usr/bin/python3 -c 'import cryptography; print(1)' 2>/dev/null") == "1\n";
}

} // namespace peer
