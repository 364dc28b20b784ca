// Self-signed test certificates with the given subject common names, as DER.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

inline std::vector<unsigned char> makeCertDer(const std::vector<std::string> &commonNames,
                                              const char *organisation = "Tests")
{
   EVP_PKEY *key = EVP_EC_gen("P-256");
   X509 *cert = X509_new();
   X509_set_version(cert, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
   X509_gmtime_adj(X509_getm_notBefore(cert), 0);
   X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
   X509_NAME *name = X509_get_subject_name(cert);
   X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                              reinterpret_cast<const unsigned char *>(organisation), -1, -1, 0);
   for (const std::string &cn : commonNames) {
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char *>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0);
   }
   X509_set_issuer_name(cert, name);
   X509_set_pubkey(cert, key);
   X509_sign(cert, key, EVP_sha256());
   unsigned char *der = nullptr;
   const int n = i2d_X509(cert, &der);
   std::vector<unsigned char> out(der, der + (n > 0 ? n : 0));
   OPENSSL_free(der);
   X509_free(cert);
   EVP_PKEY_free(key);
   return out;
}

inline X509 *decodeCert(const std::vector<unsigned char> &der)
{
   const unsigned char *p = der.data();
   return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}
