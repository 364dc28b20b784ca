/*
 * The look at a TLS ClientHello that a WebSocket listener takes before any handshake, to hand
 * connections offering a registered ALPN name prefix to another handler. Every length of the
 * record is checked against the bytes read; any doubt means "no match".
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Bytes of a TLS record header. */
constexpr size_t kWebSocketTlsRecordHeaderBytes = 5;
/* Longest ALPN prefix in wire form: the name's length byte and at most 14 leading characters. */
constexpr size_t kWebSocketAlpnPrefixMaxBytes = 15;

/*
 * True when prefix (wire form: the full name's length, then its leading characters, NUL-ended)
 * is at most 15 bytes, its first byte is not 0 and is at least the count of bytes after it.
 */
bool WebSocketAlpnPrefixValid(const char *prefix);

/*
 * From the 5-byte record header: the size of the whole record (header included) when it is a
 * handshake record, 0 (with a log line) otherwise.
 */
size_t WebSocketParseTLSHandShake(const uint8_t *header);

/*
 * Looks for an ALPN entry of the ClientHello record (n bytes, which must be the whole record)
 * whose length byte equals prefix[0] and whose name begins with the rest of prefix. True on a
 * match, with *offset just past the matched bytes; false, with one log line, otherwise.
 */
bool WebSocketParseTLSClientHello(const uint8_t *record, size_t n, const char *prefix,
                                  size_t *offset);
