/*
 * Log helpers shared by the Flarn socket files: socket identities for "SOCKET %d (%d)" lines.
 * Tickets, cookies and route tokens are only ever logged as their first six characters followed
 * by five stars ("%.6s*****").
 */
#pragma once

#include "asyncsocket.h"

/* The socket's id and descriptor, -1 for a null socket. */
inline int FlarnSockId(AsyncSocket *asock)
{
   return asock != nullptr ? AsyncSocket_GetID(asock) : -1;
}

inline int FlarnSockFd(AsyncSocket *asock)
{
   return asock != nullptr ? AsyncSocket_GetFd(asock) : -1;
}
