// One smart-card search (settings read, module loaded and initialised, slot chosen, the token's
// certificates read and mapped, everything released) on a softhsm2 token, beside pkcs11-tool
// listing the same token's certificates. Goal: within 1.5x of pkcs11-tool and under 200 ms.
// The token lives in a scratch folder named by SOFTHSM2_CONF (softhsm2's own setting).

#include "smartCardUser.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr const char kModule[] = "/usr/lib/softhsm/libsofthsm2.so";

struct Token {
   std::string dir;
   std::string config;
   bool ready = false;
   Token()
   {
      char tmpl[] = "/tmp/w71SmartCardBenchXXXXXX";
      if (geteuid() != 0 || access(kModule, R_OK) != 0 || mkdtemp(tmpl) == nullptr) {
         return;
      }
      dir = tmpl;
      std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << dir << "\n";
      setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
      const std::string quiet = " >/dev/null 2>&1";
      const std::string steps =
          "softhsm2-util --init-token --free --label t1 --pin 1234 --so-pin 0000" + quiet +
          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
          dir + "/k.pem -subj '/CN=Test User' -days 1 -outform DER -out " + dir + "/c.der" + quiet +
          " && pkcs11-tool --module " + kModule +
          " --token-label t1 --login --pin 1234 --write-object " + dir +
          "/c.der --type cert --id 01" + quiet;
      std::ofstream(dir + "/map") << "Test User -> vlktest\n";
      config = dir + "/greeter.conf";
      std::ofstream(config) << "[PKCS11]\nmodule=" << kModule << "\nservice=login\nmapper=" << dir
                            << "/map\nwaitForToken=0\n";
      ready = system(steps.c_str()) == 0;
   }
   ~Token()
   {
      if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0) {
         // A leftover scratch folder is harmless.
      }
   }
};

Token &token()
{
   static Token t;
   return t;
}

void BM_SmartCardSearch(benchmark::State &state)
{
   if (!token().ready) {
      state.SkipWithError("needs root, softhsm2, opensc and openssl");
      return;
   }
   for (auto _ : state) {
      std::string user;
      if (smartCardGetUser(token().config.c_str(), &user) != 0 || user != "vlktest") {
         state.SkipWithError("the search failed");
         break;
      }
   }
}
BENCHMARK(BM_SmartCardSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pkcs11ToolListCertificates(benchmark::State &state)
{
   if (!token().ready) {
      state.SkipWithError("needs root, softhsm2, opensc and openssl");
      return;
   }
   const std::string command = std::string("pkcs11-tool --module ") + kModule +
                               " --token-label t1 --list-objects --type cert >/dev/null 2>&1";
   for (auto _ : state) {
      if (system(command.c_str()) != 0) {
         state.SkipWithError("pkcs11-tool failed");
         break;
      }
   }
}
BENCHMARK(BM_Pkcs11ToolListCertificates)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
