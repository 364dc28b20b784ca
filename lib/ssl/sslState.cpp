// Process-wide state of the TLS wrapper: initialisation, FIPS mode, default contexts and paths.
#include "sslInt.h"

#include "log.h"
#include "panic.h"
#include "preference.h"
#include "userlock.h"
#include "util.h"
#include "vlkAssert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>

namespace {

// The lock behind this rank is recursive, so a thread that holds the state may take it again.
constexpr MX_Rank kStateLockRank = 0xf0007085;
// The oldest runtime SSL_Init accepts. kBuiltForOpenSSLVersion is not compared with anything and
// appears only in the panic text, so a 3.0.0 runtime passes.
constexpr unsigned long kMinOpenSSLVersion = 0x30000000UL;
constexpr unsigned long kBuiltForOpenSSLVersion = 0x30000080UL;
constexpr const char kDefaultCertFile[] = "/etc/velkor/ssl/rui.crt";
constexpr const char kDefaultKeyFile[] = "/etc/velkor/ssl/rui.key";

constexpr const char *kTrustDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls"};
constexpr const char *kTrustFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/tls/cert.pem",
};

struct SSLState {
   MXUserRecLock *lock = nullptr;
   bool initialized = false;
   bool fipsRequested = false;
   SSL_CTX *clientCtx = nullptr;
   SSL_CTX *serverCtx = nullptr;
   char *certFile = nullptr;
   char *keyFile = nullptr;
   // Both indexes are -1 until SSL_Init reserves them.
   int sslExIndex = -1;
   int storeExIndex = -1;
   std::string root;
   // The default contexts' trust: parsed when either context is first handed out, and held by
   // both (sharedTrust) until one of them is edited.
   std::atomic<bool> trustLoaded{false};
   // A plain pointer without a reference of its own: the contexts own the store. It serves to
   // recognise the shared store by address, and null means that no store is shared.
   X509_STORE *sharedTrust = nullptr;
   std::string trustRoot; // the root at SSL_Init
};

SSLState gState;

// Runs when a store is destroyed. Records kept under storeExIndex must therefore come from malloc
// or calloc; a store without a record passes null, which free accepts.
void FreeStoreRecord(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
   free(ptr);
}

// Adds the hashed directories and bundle files under root; missing ones leave errors queued.
void AddTrustLocations(X509_STORE *store, const std::string &root)
{
   X509_LOOKUP *dirLookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
   VERIFY(dirLookup != nullptr);
   for (const char *dir : kTrustDirectories) {
      // Adding a directory reads no certificate. OpenSSL opens hashed files there when a
      // verification needs an issuer, whereas the bundle files below are parsed at once.
      X509_LOOKUP_add_dir(dirLookup, (root + dir).c_str(), X509_FILETYPE_PEM);
   }
   X509_LOOKUP *fileLookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
   VERIFY(fileLookup != nullptr);
   for (const char *file : kTrustFiles) {
      X509_LOOKUP_load_file(fileLookup, (root + file).c_str(), X509_FILETYPE_PEM);
   }
}

// A new store of the default trust locations as SSL_Init saw them; the caller's queued errors
// stay as they were.
X509_STORE *NewDefaultTrustStore()
{
   X509_STORE *store = X509_STORE_new();
   VERIFY_MEM_ALLOC(store != nullptr);
   // The mark confines the clean-up to errors queued by the missing locations. ERR_clear_error
   // would also drop what the caller had queued before.
   ERR_set_mark();
   AddTrustLocations(store, gState.trustRoot);
   ERR_pop_to_mark();
   return store;
}

// Gives both default contexts the one parsed default trust store, once per SSL_Init.
void LoadDefaultTrust()
{
   // Acquire pairs with the release store below: a thread that sees true also sees both contexts
   // with their store, and skips the lock.
   if (gState.trustLoaded.load(std::memory_order_acquire)) {
      return;
   }
   SSLStateLock(true);
   // Checked again under the lock, since another thread may have loaded the trust while this one
   // waited. Before SSL_Init there are no contexts to fill, and the flag stays false so that a
   // later call can still load.
   if (gState.initialized && !gState.trustLoaded.load(std::memory_order_relaxed)) {
      X509_STORE *store = NewDefaultTrustStore();
      // Each set1 call takes its own reference, so the count goes from 1 to 3 and the free below
      // leaves 2, one for each context.
      SSL_CTX_set1_cert_store(gState.clientCtx, store);
      SSL_CTX_set1_cert_store(gState.serverCtx, store);
      X509_STORE_free(store);
      gState.sharedTrust = store;
      // Set last, because readers on the fast path rely on everything above being in place.
      gState.trustLoaded.store(true, std::memory_order_release);
   }
   SSLStateLock(false);
}

} // namespace

// Null means no prefix. A change after SSL_Init affects later SSLSystemPath and
// SSLAddDefaultTrustLocations calls, but not the default trust, which uses the copy in trustRoot.
void SSLSetSystemRoot(const char *root)
{
   gState.root = root != nullptr ? root : "";
}

// Plain concatenation: root "/tmp/r" and path "/etc/x" give "/tmp/r/etc/x", so path should start
// with a slash and root should not end with one.
std::string SSLSystemPath(const char *path)
{
   return gState.root + path;
}

// The lock is created on first use, so this works before SSL_Init and again after SSL_Exit has
// destroyed it. Every acquire needs its own release, early returns included.
void SSLStateLock(bool acquire)
{
   MXUserRecLock *lock =
       MXUser_CreateSingletonRecLockInt(&gState.lock, "sslStateLock", kStateLockRank);
   if (acquire) {
      MXUser_AcquireRecLock(lock);
   } else {
      MXUser_ReleaseRecLock(lock);
   }
}

bool SSLStateIsLocked(void)
{
   return gState.lock != nullptr && MXUser_IsCurThreadHoldingRecLock(gState.lock);
}

// Both must hold: the provider can be used, and default fetches ask for FIPS algorithms.
bool SSLFipsActive(void)
{
   return OSSL_PROVIDER_available(nullptr, "fips") &&
          EVP_default_properties_is_fips_enabled(nullptr);
}

void SSLAddDefaultTrustLocations(X509_STORE *store)
{
   AddTrustLocations(store, gState.root);
   // Missing bundles are normal; their errors must not reach the next handshake.
   ERR_clear_error();
}

// Call this before adding to a context's store. It gives a context that still uses the shared
// trust a private, freshly parsed store, so the edit does not show in the other default context.
// The returned pointer is borrowed from ctx.
X509_STORE *SSLOwnCertStore(SSL_CTX *ctx)
{
   SSLStateLock(true);
   X509_STORE *store = SSL_CTX_get_cert_store(ctx);
   if (store != nullptr && store == gState.sharedTrust) {
      // The other default context keeps the shared store, which is left as it was loaded.
      store = NewDefaultTrustStore();
      // The context takes over the new store's reference and drops its own on the shared one,
      // leaving the other context as sole holder.
      SSL_CTX_set_cert_store(ctx, store);
      // With one holder left nothing is shared, so a later call for the other context returns its
      // store without parsing again.
      gState.sharedTrust = nullptr;
   }
   SSLStateLock(false);
   return store;
}

// Ownership of store passes to ctx. If ctx held the shared trust, the other default context
// becomes its only user and the marker is cleared.
void SSLReplaceCertStore(SSL_CTX *ctx, X509_STORE *store)
{
   SSLStateLock(true);
   if (SSL_CTX_get_cert_store(ctx) == gState.sharedTrust) {
      gState.sharedTrust = nullptr;
   }
   SSL_CTX_set_cert_store(ctx, store);
   SSLStateLock(false);
}

bool SSLIsDefaultServerContext(const SSL_CTX *ctx)
{
   // Without the null test, a null ctx would match before SSL_Init, when serverCtx is null too.
   return ctx != nullptr && ctx == gState.serverCtx;
}

void SSL_Init(void)
{
   if (gState.initialized) {
      return;
   }
   Preference_Init();
   SSLStateLock(true);
   // Another thread may have finished the set-up while this one waited for the lock.
   if (gState.initialized) {
      SSLStateLock(false);
      return;
   }
   unsigned long runtimeVersion = OpenSSL_version_num();
   if (runtimeVersion < kMinOpenSSLVersion) {
      Panic("OpenSSL library is older than our library (%lX < %lX)\n", runtimeVersion,
            kBuiltForOpenSSLVersion);
   }
   OPENSSL_init_ssl(0, nullptr);
   OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
   // Applies a request made before initialisation. It comes before the contexts are created, so
   // that they pick their algorithms with FIPS already the default.
   if (gState.fipsRequested && (!OSSL_PROVIDER_available(nullptr, "fips") ||
                                !EVP_default_properties_enable_fips(nullptr, 1))) {
      SSLLogErrorQueue(true);
      Panic("SSL Error: Failed to enable FIPS mode.\n");
   }
   OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
   RAND_status();
   Log(SSLFipsActive() ? "lib/ssl: OpenSSL using FIPS provider\n"
                       : "lib/ssl: OpenSSL using default provider\n");

   gState.clientCtx = SSLNewContextFromParam(SSL_GetDefaultClientParam());
   gState.serverCtx = SSLNewContextFromParam(SSL_GetDefaultServerParam());
   gState.sslExIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
   gState.storeExIndex = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeStoreRecord);
   // Freezes the root for the default trust, which is parsed only when a context is first handed
   // out.
   gState.trustRoot = gState.root;

   gState.certFile = Util_SafeStrdup(SSLSystemPath(kDefaultCertFile).c_str());
   gState.keyFile = Util_SafeStrdup(SSLSystemPath(kDefaultKeyFile).c_str());
   ERR_clear_error();
   // Set after the contexts, indexes and paths exist, since LoadDefaultTrust uses the contexts
   // once this is true.
   gState.initialized = true;
   SSLStateLock(false);
}

// Undoes SSL_Init so that it can run again. The system root and the FIPS request survive, and the
// next SSL_Init applies them anew.
void SSL_Exit(void)
{
   if (!gState.initialized) {
      return;
   }
   SSLUninitCrlCache();
   SSLStateLock(true);
   // Guards against freeing one context twice should both pointers be equal.
   if (gState.serverCtx != gState.clientCtx) {
      SSL_CTX_free(gState.serverCtx);
   }
   SSL_CTX_free(gState.clientCtx);
   gState.clientCtx = nullptr;
   gState.serverCtx = nullptr;
   // Only forgotten, not freed: the store went with the contexts that held it.
   gState.sharedTrust = nullptr;
   gState.trustLoaded.store(false);
   gState.initialized = false;
   free(gState.certFile);
   free(gState.keyFile);
   gState.certFile = nullptr;
   gState.keyFile = nullptr;
   SSLStateLock(false);
   // Destroyed only after its release; the next SSLStateLock call creates a new one.
   MXUser_DestroyRecLock(gState.lock);
   gState.lock = nullptr;
}

bool SSL_IsSSLModuleInitialized(void)
{
   return gState.initialized;
}

// Before SSL_Init this only records the request; afterwards it switches at once. A repeated call
// does nothing.
void SSL_EnableFIPSMode(void)
{
   SSLStateLock(true);
   if (!gState.fipsRequested) {
      gState.fipsRequested = true;
      if (gState.initialized && (!OSSL_PROVIDER_available(nullptr, "fips") ||
                                 !EVP_default_properties_enable_fips(nullptr, 1))) {
         // Peeking leaves the error queued, so SSLLogErrorQueue can still log it.
         unsigned long code = ERR_peek_last_error();
         SSLStateLock(false);
         SSLLogErrorQueue(true);
         Panic("SSL Error: EVP_default_properties_enable_fips failed %lx.\n", code);
      }
   }
   SSLStateLock(false);
}

bool SSL_IsFIPSMode(void)
{
   return SSLFipsActive();
}

// Hands out copies the caller must free. Either argument may be null to skip it, and a result is
// null when no path is set, as before SSL_Init. Copying under the lock keeps SSL_Exit from freeing
// a string midway.
void SSL_GetCerts(char **certFile, char **keyFile)
{
   SSLStateLock(true);
   if (certFile != nullptr) {
      *certFile = gState.certFile != nullptr ? Util_SafeStrdup(gState.certFile) : nullptr;
   }
   if (keyFile != nullptr) {
      *keyFile = gState.keyFile != nullptr ? Util_SafeStrdup(gState.keyFile) : nullptr;
   }
   SSLStateLock(false);
}

bool SSL_IsFullPath(const char *path)
{
   return path != nullptr && path[0] == '/';
}

// The first request for either default context parses the trust for both. The pointer is borrowed,
// stays owned by this module until SSL_Exit, and is null before SSL_Init.
SSL_CTX *SSL_DefaultServerContext(void)
{
   LoadDefaultTrust();
   return gState.serverCtx;
}

SSL_CTX *SSL_DefaultClientContext(void)
{
   LoadDefaultTrust();
   return gState.clientCtx;
}

int SSL_GetSSLVerifyParamIx(void)
{
   return gState.sslExIndex;
}

int SSLGetStoreExIndex(void)
{
   return gState.storeExIndex;
}
