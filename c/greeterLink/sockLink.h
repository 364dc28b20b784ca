/*
 * The socket link layer of the greeter link: a connection record (SockContainer: a socket, a TLS
 * session, an event loop), connection set-up over TCP, UDP and abstract UNIX names, the TLS
 * hand-shakes, whole-buffer transfers and the reading of one length-framed message, packing of
 * message bodies by format strings, socket options and look-ups in the kernel's table of UNIX
 * sockets. Both ends of the link (the session launcher and the greeter) link it.
 *
 * A frame is a big-endian u16 total length that counts its own two bytes, then the body (at most
 * 0xffff bytes in all). Every function reports failure by its result (-1, null or false) after
 * logging; none ends the process. A container belongs to one thread at a time.
 */
#pragma once

#include <openssl/ssl.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest frame, with its two length bytes. */
#define SOCK_MAX_FRAME 0xffff

typedef struct SockTls {
   X509 *peerCert;
   char *peerSubject;
   SSL_CTX *ctx;
   const SSL_METHOD *method;
   SSL *ssl;
   char *certFile;
   char *keyFile;
   int state;
} SockTls;

struct event_base;
struct event;

typedef struct SockEvents {
   struct event_base *base;
   struct event *readEvent;
   struct event *writeEvent;
} SockEvents;

typedef struct SockContainer SockContainer;

/* One line of /proc/net/unix. path is null for unnamed sockets; abstract names start with '@'. */
typedef struct UnixSockInfo {
   uint64_t slot;
   uint64_t refCount;
   uint32_t protocol;
   uint64_t flags;
   uint64_t type;
   uint64_t state;
   uint64_t inode;
   char *path;
} UnixSockInfo;

/* ---- Container ---- */

/* A record with its TLS and event parts, descriptor -1. */
SockContainer *sockContainerNew(void);
void sockContainerSetFd(SockContainer *c, int fd);
int sockContainerGetFd(const SockContainer *c);
SockTls *sockContainerGetTls(SockContainer *c);
SockEvents *sockContainerGetEvents(SockContainer *c);
/* The TLS session every read and write uses (null before a hand-shake). */
SSL *sockContainerGetSsl(SockContainer *c);
/* Store copies of the paths. */
void sockContainerSetCertFile(SockContainer *c, const char *path);
void sockContainerSetKeyFile(SockContainer *c, const char *path);
void sockContainerSetTlsState(SockContainer *c, int state);
/* The TLS server's certificate and key held in memory (references taken); when set,
 * sockSslAccept uses them instead of the certificate and key files. */
void sockContainerSetIdentity(SockContainer *c, X509 *cert, EVP_PKEY *key);
/* Closes the descriptor, frees everything and sets *c to null. */
void sockContainerFree(SockContainer **c);

/* ---- TLS ---- */

/* TLS server on the container's descriptor with its certificate and key files (the certificate
 * is also the trusted CA; TLS 1.2 at least; no cipher without encryption or authentication).
 * 0, or -1 with the session freed. */
int sockSslAccept(SockContainer *c);
/* TLS client on the container's descriptor (TLS 1.2 at least, same cipher rule); the peer's
 * certificate is fetched, not verified: the peer proves itself on the link. 0 or -1. */
int sockSslConnect(SockContainer *c);

/* ---- Transfer ---- */

/* Writes all n bytes: n (0 for n = 0) or -1. */
int sockWriteAll(SSL *ssl, const void *buf, uint16_t n);
/* One frame of n payload bytes (n at most 0xfffd): its total or -1. */
int sockWriteFramed(SSL *ssl, const void *payload, uint16_t n);
/* Reads exactly n bytes into *buf: n, or -1 (null buffer, failed read, peer closed). */
int sockReadAll(SSL *ssl, uint8_t **buf, uint16_t n);
/* Reads one frame into *buf (SOCK_MAX_FRAME bytes): the body, moved to the start of the
 * buffer; its length, or -1 (null buffer, failed read, peer closed, total below 2). */
int sockReadMsg(SSL *ssl, uint8_t **buf);
/* Peeks n bytes into the start of *buf until the counts reach n: n or -1. */
int sockPeekAll(SSL *ssl, uint8_t **buf, uint16_t n);

/* A reader of up to n bytes into buf: the count, 0 at the end, -1 on failure. */
typedef int (*SockReadFn)(void *source, uint8_t *buf, int n);
/* sockReadMsg over any reader (sockReadMsg uses SSL_read). */
int sockReadMsgFrom(SockReadFn read, void *source, uint8_t *buf);

/* ---- Event loop ---- */

typedef void (*SockEventCb)(int fd, short flags, void *container);
/* An event base with persistent read and write events (each when given) on the descriptor;
 * callbacks get the container. 0, or -1 with nothing left made. */
int sockEventLoopInit(SockContainer *c, SockEventCb readCb, SockEventCb writeCb);
/* Dispatches until broken or out of events: the dispatcher's result. */
int sockEventLoopRun(SockContainer *c);
/* Breaks the loop (from a callback on the loop's thread). */
int sockEventLoopBreak(SockContainer *c);

/* ---- Sockets (each answers the descriptor or -1; descriptors are close-on-exec) ---- */

int sockInetConnect(const char *address, int port, int family, int type);
/* Binds with address reuse; a stream socket accepts one connection and closes the listener; a
 * datagram socket connects to the first sender. */
int sockInetAccept(const char *address, int port, int backlog, int family, int type);
/* Binds localName and connects to peerName. A name's first character (by convention '@') is
 * replaced by NUL, which makes it abstract; names are at most 107 characters. */
int sockUnixConnect(int type, const char *localName, const char *peerName);
int sockUnixAccept(int type, const char *name, int backlog);
/* A stream socket bound to the name and listening with the backlog, for a server that accepts
 * more than once (sockAccept) and closes it itself; -1 on failure. */
int sockUnixListen(const char *name, int backlog);
/* One connection of a listening socket, with keep-alive set; -1 on failure. */
int sockAccept(int listener);

/* ---- Options and queries ---- */

/* SO_KEEPALIVE, then TCP_KEEPCNT, TCP_KEEPIDLE, TCP_KEEPINTVL: 0 or the first error number. */
int sockSetKeepAlive(int fd, int on, int count, int idle, int interval);
int sockSetReuseAddr(int fd, int on);
/* SO_ZEROCOPY on kernels from 4.14 on (release numbers compared as numbers); 0 or -1. */
int sockSetZeroCopy(int fd, int on);
/* True when release (e.g. "4.19.0-1") is 4.14 or later. */
bool sockKernelHasZeroCopy(const char *release);
/* The family of the socket's own address, or -1. */
int sockLocalFamily(int fd);
/* A new text of the peer's address (IPv4, IPv6, or a UNIX path without an abstract name's NUL),
 * or null. */
char *sockPeerAddress(int fd);

/* The /proc/net/unix entry of the descriptor's inode, or null; free with sockUnixInfoFree. */
UnixSockInfo *sockUnixInfoByFd(int fd);
void sockUnixInfoFree(UnixSockInfo *info);
int64_t sockUnixSlot(int fd);
int64_t sockUnixRefCount(int fd);
int64_t sockUnixProtocol(int fd);
int64_t sockUnixFlags(int fd);
int64_t sockUnixType(int fd);
int64_t sockUnixState(int fd);
int64_t sockUnixInode(int fd);
/* A new copy of the path, or null. */
char *sockUnixPath(int fd);
/* Parses one data line of /proc/net/unix into *info (path allocated or null): true when it
 * holds at least the seven numbers. */
bool sockParseUnixLine(const char *line, UnixSockInfo *info);
/* True when some socket in /proc/net/unix has exactly this path ('@' for abstract names). */
bool sockUnixFindByName(const char *name);
/* The same for a socket that listens: between its bind and its listen a socket is listed but
 * refuses connections. */
bool sockUnixFindListening(const char *name);

/* ---- Pack and unpack ----
 * Codes (multi-byte values big-endian): B 1 byte, W 2, D 4, Q 8 (pack: a uint64_t argument),
 * LS 2 + n (pack: the length n as int, then a pointer to n bytes; unpack: a u16 pointer for n
 * and a char pointer pointer that receives a new zero-filled, NUL-terminated copy of n + 1
 * bytes, which the caller frees). */

/* Appends the items: the bytes written, 0 for an empty format, -1 for an unknown code, an item
 * that does not fit (nothing of it written), or a B, W or LS length value outside 0 to 0xff,
 * 0xffff and 0xffff (refused, never cut to its bits). */
int sockPack(uint8_t *buf, size_t bufLen, const char *format, ...);
/* The format begins with '!': the bytes consumed, or -1 (no '!', unknown code, an item past
 * len); on -1 no string is left allocated. */
int sockUnpack(const uint8_t *data, size_t len, const char *format, ...);

#ifdef __cplusplus
}
#endif
