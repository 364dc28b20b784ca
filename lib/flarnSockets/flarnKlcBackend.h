/*
 * What the Flarn server hands to Klc for a ticket's session: the back-end record of each socket
 * pushed into it (from then on the session's own socket back ends own the socket and report its
 * failures and its first data) and the host's policies in Klc's records.
 */
#pragma once

#include "flarnSocketInt.h"
#include "klclibSession.h"

/*
 * The record of a server socket: its lock "flarnSocketLock", the wrapper as the data of the
 * socket-error and data-socket callbacks, the context's TLS context. value goes through as the
 * transport tag of the session's network statistics.
 */
KlcAsockBackendDesc FlarnKlcBackendDesc(FlarnSessionWrapper *wrapper, AsyncSocket *asock,
                                        bool control, bool endToEnd, uint32_t value);

/* The host's records in Klc's form (the same fields in the same order). */
KlcQoSPolicy FlarnKlcQoSPolicy(const FlarnSocketQoSPolicy &policy);
KlcTransportSwitchPolicy FlarnKlcSwitchPolicy(const FlarnSocketTransportSwitchPolicy &policy);
