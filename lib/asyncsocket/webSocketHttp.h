/*
 * The HTTP message buffer that both WebSocket handshakes read and write, the bounded incremental
 * reader of a request or answer header, and the lookups made on a complete header.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vlkBase.h"

/* Size of the text area of an HTTP message buffer, its terminating NUL included. */
constexpr size_t kWebSocketHttpBufBytes = 8192;

/* Text of one HTTP header being read or built; len excludes the NUL that always follows it. */
struct WebSocketHttpRequest {
   char text[kWebSocketHttpBufBytes];
   int32_t len;
   bool overflow;
};

/* A new, empty buffer (freed with delete). */
WebSocketHttpRequest *WebSocketHttpRequestCreate();

/* Length 0, text empty, overflow cleared. */
void WebSocketHttpRequestReset(WebSocketHttpRequest *buf);

/*
 * Appends formatted text into the room left. When it does not fit, sets the overflow flag and the
 * length to kWebSocketHttpBufBytes; such a buffer must never be sent. Returns the new length.
 */
int WebSocketHttpRequestPrintf(WebSocketHttpRequest *buf, const char *format, ...) VLK_PRINTF(2, 3);

/* Appends count raw bytes (a body); overflow as for WebSocketHttpRequestPrintf. */
int WebSocketHttpRequestAppend(WebSocketHttpRequest *buf, const char *bytes, size_t count);

/* Result of adding received bytes to a header being read. */
enum class WebSocketHttpRead {
   Incomplete, /* no empty line yet; receive at most WebSocketHttpRequestRoom bytes more */
   Complete,   /* the header is complete (the empty line included) */
   TooLarge,   /* the buffer is full and holds no empty line */
};

/* Where the next received bytes go, and how many of them fit (the NUL stays reserved). */
char *WebSocketHttpRequestTail(WebSocketHttpRequest *buf);
size_t WebSocketHttpRequestRoom(const WebSocketHttpRequest *buf);

/*
 * Accounts count bytes just written at WebSocketHttpRequestTail and looks for the empty line
 * ("\r\n\r\n"), searching only where the new bytes can complete it. With Complete, *headerLen is
 * the header's length; bytes after it are the start of what follows (frames or a body).
 */
WebSocketHttpRead WebSocketHttpRequestAdd(WebSocketHttpRequest *buf, size_t count,
                                          size_t *headerLen);

/*
 * Moves up to dstSize of the bytes that follow a complete header into dst and cuts the text at the
 * header's end, so lookups never see them. Returns the count moved; a dst of
 * kWebSocketHttpBufBytes or more always takes them all.
 */
size_t WebSocketHttpRequestSplitTail(WebSocketHttpRequest *buf, size_t headerLen, uint8_t *dst,
                                     size_t dstSize);

/* The first position of needle in haystack ignoring ASCII case; haystack for an empty needle. */
const char *WebSocketFindNoCase(const char *haystack, const char *needle);

/* AsyncSocket_WebSocketGetHttpHeader on the buffer's text, and whether the name occurs at all. */
char *WebSocketHttpRequestGetHeader(const WebSocketHttpRequest *buf, const char *name);
bool WebSocketHttpRequestHasHeader(const WebSocketHttpRequest *buf, const char *name);

/* The leading run of letters when a space follows it (a new string), else null. */
char *WebSocketHttpRequestGetVerb(const WebSocketHttpRequest *buf);

/*
 * After the first "GET", spaces skipped, everything up to a space, CR, LF or the end (a new
 * string); null without "GET". GetURI keeps the query, GetPath also ends at "?".
 */
char *WebSocketHttpRequestGetURI(const WebSocketHttpRequest *buf);
char *WebSocketHttpRequestGetPath(const WebSocketHttpRequest *buf);

/*
 * The number after "HTTP/1.1 " at the start of text (at most three digits), 0 when the text does
 * not begin that way.
 */
uint32_t WebSocketHttpStatus(const char *text);

/*
 * The first supported name, in the supported array's order, that is an item of the offered
 * comma-separated list (spaces after each comma skipped; an item ends at a comma or the end).
 * Null when nothing matches or offered is null.
 */
const char *WebSocketChooseProtocol(const char *offered, const char *const *supported);

/* True when value holds no CR, LF or other control character: safe inside one header line. */
bool WebSocketHttpValueValid(const char *value);

/*
 * True when text is a run of complete header lines: each non-empty, ending in CRLF, with no other
 * CR or LF and no control character. An empty text is valid.
 */
bool WebSocketHttpHeaderLinesValid(const char *text);
