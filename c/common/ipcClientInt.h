// Internals of the IPC client shared by its files, its tests and its fuzz target: the files it
// reads, the handshake's read time-out, the stop flag, the byte link under the frames (TLS on
// the socket, or a replacement in test builds) and the frame-level steps.
#pragma once

#include "ipcClient.h"

#include <cstddef>
#include <cstdint>
#include <openssl/types.h>
#include <sys/types.h>

namespace ipc {

struct Paths {
   const char *portFile;
   const char *magicFile;
   const char *publicKeyFile;
   // The machine's TLS certificate (null: none). When it carries the key of publicKeyFile, the
   // agent's TLS key must be that key too.
   const char *certificateFile = nullptr;
};

// The files: the system's, or in test builds what a test set.
const Paths &CurrentPaths();
// How long one handshake stage may wait for the server (30 s; test builds may shorten it).
int HandshakeTimeoutMs();

// Whether a server socket owned by uid is the agent's: root's, or this process's own real
// user's (a program a user runs may trust a server of that same user); in test builds, when a
// test named an owner, that owner's alone.
bool TrustedServerOwner(uid_t uid);

bool Stopped();
void SetStopped();
int64_t NowMs();

// The bytes under the frames.
class Link {
 public:
   virtual ~Link() = default;
   // Reads up to length bytes before deadlineMs (0: none): the count, 0 when the link ended or
   // failed, -1 when the deadline passed.
   virtual long readSome(void *buffer, size_t length, int64_t deadlineMs) = 0;
   // Writes all of data; false when the link failed.
   virtual bool writeAll(const void *data, size_t length) = 0;
};

// The TLS link on g_ipcData's socket and session, or a test build's replacement.
Link &CurrentLink();

// The deadline of recvData's reads: set for each handshake stage, 0 afterwards.
void SetReadDeadline(int64_t deadlineMs);

// Handshake steps after TLS: the server hash and signature, the check, the client information
// and the ready frame. Logs each failure with its message and its stage's.
bool ServerHandshake();

// One server frame after the handshake: the payload in a new NUL-terminated buffer (freed by
// the caller). The buffer grows with the bytes that arrive, so an announced length sizes no
// allocation beyond them. False, logged, when the link fails or the frame is bad.
bool ReceiveFrame(char **payload, uint32_t *length);

// The magic for log lines: "%4.4s-***", "-***" for 4 characters or fewer, "NULL" for none.
void MaskMagic(const char *magic, char *out, size_t outSize);

// Whether the TLS peer of ssl may be the agent: true when its certificate carries the installed
// public key, or when the machine's certificate does not (then the agent's TLS key may be any);
// false (logged) when the machine's certificate carries the installed key and the peer's does
// not. Without an installed key it is true: the signature check refuses such a server.
bool ServerKeyAccepted(SSL *ssl);

// The size in bytes of the modulus of the installed public key, loading it; 0 when it cannot be
// loaded (logged).
unsigned int PublicKeyModulusBytes();

#ifdef VLK_IPC_TEST_BUILD
// Test builds only: other files, a shorter handshake time-out, another link (null: TLS again).
void TestSetPaths(const Paths &paths);
void TestSetHandshakeTimeoutMs(int timeoutMs);
void TestSetLink(Link *link);
// The one owner the server's socket must have; (uid_t)-1 restores the rule above.
void TestSetServerOwner(uid_t uid);
#endif

} // namespace ipc
