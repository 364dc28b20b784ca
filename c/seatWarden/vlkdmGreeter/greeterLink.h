// The greeter's end of the greeter link: the socket the launcher handed down, or else one
// connection on "@vlkgreeter-recver" + DISPLAY; either way the peer must be its parent running as
// root (SO_PEERCRED), and a refused peer on the name leaves the greeter listening. It serves TLS
// with the machine's certificate and key, proves itself with a signature, checks the launcher's
// client magic (whole, in constant time), then posts what the launcher sends to the login box and
// sends the box's credentials. The certificate, the key and the magic are read while the greeter
// still runs as root and kept in memory until it ends. Only the listener thread reads and writes
// the TLS session: what the login box sends waits in a queue for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The listening name for a DISPLAY value (null: unset), at most 107 characters.
std::string greeterListenName(const char *display);

// Reads certificate, key and magic; false (logged) when one of them cannot be read. Without
// them the link still accepts and then ends.
bool greeterLoadLinkSecrets(const char *certFile, const char *keyFile, const char *magicFile);
// Wipes the magic and frees the key.
void greeterReleaseLinkSecrets();

// The listener thread: serves one link on greeterListenName(getenv("DISPLAY")), then frees it
// and sends SIGTERM to the own process.
void *greeterListenThread(void *unused);
void greeterServeWorker(const std::string &name);

// One message from the launcher (a frame's body): types 1, 4, 5 and 6 become UI events (1 only
// when defaultUsername), others are dropped.
void greeterHandleWorkerMessage(const uint8_t *body, size_t length);
// Where those events go: greeterPostUiEvent, or a stand-in in fuzz targets (it owns the text).
using GreeterUiPoster = void (*)(const char *event, char *text);
void greeterSetUiPoster(GreeterUiPoster poster);
// True when text has exactly magic's length and bytes, compared in constant time.
bool greeterMagicMatches(const std::string &text, const std::string &magic);

// Queues the pending credentials for the listener thread (GTK thread); -1 when the link is not
// served yet or they do not fit one frame (at most 0xffff bytes: longer ones are refused, never
// cut). The secret is wiped once it is packed.
int greeterSendCredentials();
// Frees the link (closing its socket).
void greeterFreeLink();
