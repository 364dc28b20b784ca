// The one server TLS context of the proxy: the protocol versions, cipher list, groups and
// options that the public port accepts, and the certificate and private key it presents. The
// pair comes from the user's kernel key ring when both key names are given and both keys can be
// used, else from "/etc/velkor/ssl/rui.crt" and "/etc/velkor/ssl/rui.key" (PEM). main loads it
// while the process is still root; the listener's connections then only read it.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <string>

// How the manager reaches the kernel key store; the default calls libkeyutils.
struct CertKeyring {
   // request_key for type "user" with the user key ring as destination: the key's serial, or
   // -1 with errno set.
   long (*requestKey)(const char *description);
   // keyctl_read_alloc: the payload length with *payload a malloc'd copy, or -1 with errno set.
   long (*readAlloc)(long key, void **payload);
};

class CertManager {
 public:
   // A version-flexible TLS server context without compression; the key store is keyring,
   // or the kernel's when null.
   explicit CertManager(const CertKeyring *keyring = nullptr);
   virtual ~CertManager() = default;
   CertManager(const CertManager &) = delete;
   CertManager &operator=(const CertManager &) = delete;

   // Configures the context from the -C, -c and -P values and loads the pair (key store first,
   // then the files). A protocol list that allows nothing, or names a protocol other than
   // TLSv1, TLSv1.0, TLSv1.1 and TLSv1.2 (any case), ends the program through Panic; TLS 1.3
   // is always allowed; with TLS 1.1 allowed, only clients that go no higher get the security
   // level 0 it needs. The cipher list "DEFAULT" (any case) means the proxy's own default: TLS
   // 1.2 suites with ECDHE key exchange only. An empty curve list leaves the library's groups.
   // False when the files cannot be loaded or the cipher list matches nothing; a refused groups
   // list only logs.
   bool LoadCertificates(const std::string &cipherList, const std::string &curves,
                         const std::string &protocols, const std::string &certificateKeyName,
                         const std::string &privateKeyKeyName);
   // True when both keys were found, parsed, installed and match; payloads are wiped.
   bool LoadCertificatesFromKeyrings(const std::string &certificateKeyName,
                                     const std::string &privateKeyKeyName);

   boost::asio::ssl::context &Context() { return context_; }

 private:
   const CertKeyring &keyring_;
   boost::asio::ssl::context context_;
};
