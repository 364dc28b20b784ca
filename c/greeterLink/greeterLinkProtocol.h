// The greeter link between a desktop's session launcher (TLS client) and its login greeter (TLS
// server), over a socket pair the greeter inherits, or between "@vlkgreeter-sender<display>" and
// "@vlkgreeter-recver<display>": message types, files, and the two proofs. The greeter signs
// the SHA-256 digest of 64 random bytes with the machine's private key; the launcher checks the
// signature with the public key and answers with the agent's client magic.
//
// Bodies begin with a one-byte type: "BLS" (type, u16 length, text) or "BLSLSDD" (type, user,
// secret, uid, gid); frames are those of sockLink.h.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

enum GreeterOutMsg {
   GREETER_OUT_PROOF_DIGEST = 0,
   GREETER_OUT_PROOF_SIGNATURE = 1,
   GREETER_OUT_CRED_PASSWORD = 2,
   GREETER_OUT_CRED_SMARTCARD = 3,
   GREETER_OUT_CRED_SSO = 4,
};

enum GreeterInMsg {
   GREETER_IN_CLIENT_MAGIC = 0,
   GREETER_IN_USERNAME = 1,
   GREETER_IN_AUTH_RESULT = 4,
   GREETER_IN_UI_ENABLE = 5,
   GREETER_IN_UI_DISABLE = 6,
   GREETER_IN_LOGGED_IN = 8, // the login succeeded (text: the user); the link closes next
};

constexpr const char kGreeterCertFile[] = "/etc/velkor/ssl/rui.crt";
constexpr const char kGreeterKeyFile[] = "/etc/velkor/ssl/rui.key";
constexpr const char kGreeterPublicKeyFile[] = "/usr/share/velkor/rui.pub";
constexpr const char kClientMagicFile[] = "/var/velkor/orbagent/ipc.magic";
constexpr const char kGreeterListenBase[] = "@vlkgreeter-recver";
// The environment variable that names the greeter's end of a socket pair the launcher made and
// the greeter inherits: the link's channel that no other process can reach, where any local
// user can bind or connect the abstract names first.
constexpr const char kGreeterLinkFdVariable[] = "VLK_GREETER_LINK_FD";
constexpr const char kLauncherBindBase[] = "@vlkgreeter-sender";
constexpr size_t kProofRandomBytes = 64;

// The greeter's proof: the digest of fresh random bytes and its RSA/SHA-256 signature with the
// PEM private key in keyFile. False (logged) on any failure.
bool greeterMakeProof(const char *keyFile, std::vector<unsigned char> *digest,
                      std::vector<unsigned char> *signature);
// The same with a key already in memory.
bool greeterMakeProofWith(EVP_PKEY *key, std::vector<unsigned char> *digest,
                          std::vector<unsigned char> *signature);

// True when signature is an RSA/SHA-256 signature of digest by the PEM public key in
// publicKeyFile (a "PUBLIC KEY" or an "RSA PUBLIC KEY" block).
bool greeterVerifySignature(const char *publicKeyFile, const unsigned char *digest,
                            size_t digestLength, const unsigned char *signature,
                            size_t signatureLength);

// True when the TLS peer's certificate carries the public key of publicKeyFile, so that a
// signature made by that key also proves who holds this TLS session.
bool greeterPeerKeyMatches(SSL *ssl, const char *publicKeyFile);

// The launcher's check of the greeter's proof: the peer's certificate key is the key of
// publicKeyFile and signature is its RSA/SHA-256 signature of digest (logged on failure).
bool greeterVerifyPeerProof(SSL *ssl, const char *publicKeyFile, const unsigned char *digest,
                            size_t digestLength, const unsigned char *signature,
                            size_t signatureLength);

// The whole file (the client magic), or false when it cannot be read or exceeds limit bytes.
bool greeterReadFile(const char *path, size_t limit, std::string *contents);
