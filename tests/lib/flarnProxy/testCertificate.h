// Self-signed RSA certificates made in the test process, as PEM texts, for the proxy's TLS
// tests (written to files, key rings or fakes of them).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

struct TestCertificate {
   std::string certificatePem;
   std::string keyPem;
};

inline std::string BioText(BIO *bio)
{
   char *data = nullptr;
   const long n = BIO_get_mem_data(bio, &data);
   std::string text(data, static_cast<size_t>(n));
   BIO_free(bio);
   return text;
}

// A certificate whose subject and issuer are CN=commonName.
inline TestCertificate MakeTestCertificate(const std::string &commonName)
{
   EVP_PKEY *key = EVP_RSA_gen(2048);
   X509 *cert = X509_new();
   X509_set_version(cert, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
   X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
   X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
   X509_set_pubkey(cert, key);
   X509_NAME *name = X509_get_subject_name(cert);
   X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                              reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1,
                              0);
   X509_set_issuer_name(cert, name);
   X509_sign(cert, key, EVP_sha256());
   TestCertificate out;
   BIO *c = BIO_new(BIO_s_mem());
   PEM_write_bio_X509(c, cert);
   out.certificatePem = BioText(c);
   BIO *k = BIO_new(BIO_s_mem());
   PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
   out.keyPem = BioText(k);
   X509_free(cert);
   EVP_PKEY_free(key);
   return out;
}
