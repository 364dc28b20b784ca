// The frames that cups-vlk sends to the print service of the job owner's session over its UNIX
// stream socket: an 8-byte header {type, payload length} in host byte order and the payload.
// A job is PARAMS, READY, DATA* and FINISH, in that order.
#pragma once

#include <cstddef>
#include <cstdint>

enum CupsMsgType : uint32_t {
   CUPS_MSG_DATA = 0,   // 1 to kCupsMaxDataBytes bytes of print data
   CUPS_MSG_READY = 1,  // no payload
   CUPS_MSG_FINISH = 2, // no payload
   CUPS_MSG_PARAMS = 3, // CupsPrintParams
};

constexpr size_t kCupsMaxDataBytes = 8192;

struct CupsMsgHeader {
   uint32_t type;
   uint32_t length;
};

struct CupsMsg {
   CupsMsgHeader header;
   char payload[];
};

// The job's description, zero-filled; every text keeps at least one NUL at its end.
struct CupsPrintParams {
   int32_t jobId;
   int32_t copies;
   char printer[256];
   char user[256];
   char title[1024];
   char options[4096];
};
static_assert(sizeof(CupsPrintParams) == 5640, "the print service reads 5640 bytes");
static_assert(offsetof(CupsPrintParams, options) == 1544, "field offsets are fixed");

// A new frame (malloc) of the type with a copy of length payload bytes (none for null); null,
// logged, when it cannot be allocated.
CupsMsg *cupsMakeMessage(CupsMsgType type, const void *payload, uint32_t length);

// Writes the frame's 8 + payloadLength bytes to fd, resuming short and interrupted writes, and
// frees the frame in every case. Logs the bytes sent, or the failure (false).
bool cupsSendAll(int fd, CupsMsg *frame, uint32_t payloadLength);
