/*
 * WebSocket helpers of the AsyncSocket family that stand apart from any socket: the default
 * subprotocol list, HTTP header lookup and "ws://"/"wss://" URL parsing.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Subprotocols used when a WebSocket's creator names none: "binary", then a null entry. */
VLK_EXPORT extern const char *const webSocketDefaultProtocols[];

/*
 * Finds the first occurrence of name anywhere in text, ignoring ASCII case (it is not anchored at
 * a line start: "Cookie:" also matches inside "Set-Cookie:"), skips the spaces after it and returns
 * a new string (freed by the caller) holding everything up to the next CR, LF or the end of text,
 * possibly empty. Null when name does not occur.
 */
VLK_EXPORT char *AsyncSocket_WebSocketGetHttpHeader(const char *text, const char *name);

/*
 * Splits a "ws://" or "wss://" URL with a required decimal port (1 to 65535). On success *host
 * (without the brackets of an IPv6 literal), *path ("/" when the URL has none; a query without a
 * path is dropped) and, when headerHost is not null, *headerHost (the host in brackets when it
 * was bracketed and holds ":") are new strings freed by the caller. False, with every out left
 * untouched, when the URL is not usable.
 */
VLK_EXPORT bool AsyncSocket_WebSocketParseURL(const char *url, char **host, int *port, bool *secure,
                                              char **path, char **headerHost);

VLK_EXTERN_C_END
