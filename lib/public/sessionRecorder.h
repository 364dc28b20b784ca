/*
 * The session-recorder interface of libvlkFlarnRec for a recording host: version negotiation, a
 * table of functions per interface version (1 to 4), the records handed to the host's callbacks
 * and their enumerations. Sizes and offsets are fixed (x86-64, little-endian, 8-byte pointers).
 *
 * Calling order: SessionRecorder_QueryVersion, SessionRecorder_QueryInterface with a version in
 * the reported range and a table of at least that version's size, Initialize once, then any
 * other slot from any thread, Cleanup last. Initialize returns once the recorder is linked to the
 * agent's local IPC server.
 *
 * A recorded session reaches the host as one MP4 (H.264) stream per screen: a start record,
 * media-data records ("mdat" content), and at the end (or on request) a regular MP4 header that
 * describes every sample so far, followed by an end record.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Results of the table functions. */
typedef int32_t SessionRecorderResult;
enum {
   SR_RESULT_SUCCESS = 0,
   SR_RESULT_INVALID_ARGUMENT = 1,
   SR_RESULT_THREAD_FAILED = 2,       /* the poll thread could not be created */
   SR_RESULT_SESSION_LIST_FAILED = 3, /* the agent gave no session list */
   SR_RESULT_BUFFER_TOO_SMALL = 4,
   SR_RESULT_INVALID_JSON = 6,   /* the agent's session information is not JSON */
   SR_RESULT_PREPARE_FAILED = 7, /* the agent did not prepare the recording session */
   SR_RESULT_NO_CLIENT = 8,      /* no recording client for the session */
   SR_RESULT_CLIENT_INIT_FAILED = 9,
   SR_RESULT_CONNECT_FAILED = 10,
   SR_RESULT_STOP_FAILED = 11,
   SR_RESULT_OUT_OF_MEMORY = 12,
   SR_RESULT_AGENT_QUERY_FAILED = 13, /* product version or user groups not obtained */
   SR_RESULT_MESSAGE_BOX_FAILED = 14,
   /* Inside the library only, never returned through the table. */
   SR_RESULT_DISCONNECT_FAILED = 16,
   SR_RESULT_ALREADY_RECORDING = 17,
};

typedef enum SessionRecorderOpCode {
   SR_STREAM_INVALID = 0,
   SR_STREAM_START = 1,
   SR_STREAM_DATA = 2,
   SR_STREAM_END = 3,
} SessionRecorderOpCode;

typedef enum SessionRecorderStreamEndCode {
   SR_REASON_INVALID = 0,
   SR_REASON_SOCKET_CLOSE = 1, /* the connection to the session closed */
   SR_REASON_MODE_CHANGE = 2,  /* the screen left the session's topology */
   SR_REASON_H264_RESET = 3,   /* the screen's video restarted; a new stream follows */
   SR_REASON_UNKNOWN = 4,
} SessionRecorderStreamEndCode;

typedef enum SessionRecorderDataType {
   SR_MP4_INVALID = 0,
   SR_MP4_HEADER = 1,
   SR_MP4_DATA = 2,
} SessionRecorderDataType;

typedef enum SessionRecorderErrorType {
   SR_NETWORK_INTERRUPT_ERROR = 0, /* the connection to the display server closed with an error */
   SR_ENCODER_TYPE_ERROR = 1,      /* the session's screen is not sent as H.264 video */
   SR_GENERAL_DECODE_ERROR = 2,    /* the protocol decoder failed */
} SessionRecorderErrorType;

typedef enum SessionRecorderInfoType {
   SR_INFO_INVALID = 0,
   SR_INFO_CONNECTION_EVENT = 1,     /* {"sessionStatus":...,"sessionType":...} and a line feed */
   SR_INFO_PRIMARY_SESSION_INFO = 2, /* the agent's session information, as it sent it */
} SessionRecorderInfoType;

/*
 * One record of a recording, 64 bytes, unused fields zero. Valid only during the data callback:
 * data is freed when the callback returns.
 */
typedef struct SessionRecorderData {
   uint32_t version; /* 1: started with Start; 2: StartV2 or Restart */
   uint32_t reserved0;
   int64_t sessionId; /* the session identifier's low 32 bits, sign-extended */
   uint16_t streamId; /* the screen, from 0 */
   uint8_t reserved1[6];
   int64_t streamCount; /* how many streams this screen has started, 1 for the first */
   SessionRecorderDataType dataType;
   SessionRecorderOpCode opCode;
   const uint8_t *data;
   uint64_t size;
   SessionRecorderStreamEndCode endCode; /* stream-end records of version 2 only */
   uint32_t reserved2;
} SessionRecorderData;

/* One session event, 32 bytes; jsonText is freed when the info callback returns. */
typedef struct SessionRecorderInfo {
   uint64_t version; /* 1 */
   uint64_t sessionId;
   SessionRecorderInfoType infoType;
   uint32_t reserved;
   const char *jsonText;
} SessionRecorderInfo;

typedef void (*SessionRecorderInfoCb)(const SessionRecorderInfo *info, void *userData);
typedef void (*SessionRecorderDataCb)(const SessionRecorderData *data, void *userData);
typedef void (*SessionRecorderErrorCb)(SessionRecorderErrorType type, void *userData);

/*
 * The function table. A version-n table is the prefix of SESSION_RECORDER_TABLE_SIZE_Vn bytes;
 * QueryInterface writes that prefix only.
 */
typedef struct SessionRecorderFunctionTable {
   uint64_t version;
   /* Version 1 */
   SessionRecorderResult (*Initialize)(const char *logFileName, void *reserved, void *userData,
                                       SessionRecorderInfoCb callback);
   SessionRecorderResult (*Cleanup)(void);
   SessionRecorderResult (*GetSessionList)(uint64_t *sessionList, uint64_t *sessionListSize);
   SessionRecorderResult (*GetSessionInfo)(uint64_t sessionId, char *sessionInfoJsonBuffer,
                                           uint64_t *sessionInfoJsonBufferLen);
   SessionRecorderResult (*Start)(uint64_t sessionId, void *userData, SessionRecorderDataCb dataCb,
                                  SessionRecorderErrorCb errorCb);
   SessionRecorderResult (*Stop)(uint64_t sessionId);
   /* Version 2 */
   SessionRecorderResult (*GetMP4Header)(uint64_t sessionId);
   SessionRecorderResult (*StartV2)(uint64_t sessionId, void *userData,
                                    SessionRecorderDataCb dataCb, SessionRecorderErrorCb errorCb);
   /* Version 3 */
   SessionRecorderResult (*Restart)(uint64_t sessionId, void *userData,
                                    SessionRecorderDataCb dataCb, SessionRecorderErrorCb errorCb);
   /* Version 4 */
   SessionRecorderResult (*GetProductVersion)(char **agentBuildVersion, char **agentBuildNumber);
   SessionRecorderResult (*SendMessageBox)(uint64_t sessionId, const char *messageboxIcon,
                                           const char *messageboxText);
   SessionRecorderResult (*GetUserGroups)(const char *username, const char *domain,
                                          char **groupNameList);
} SessionRecorderFunctionTable;

#define SESSION_RECORDER_MIN_VERSION 1
#define SESSION_RECORDER_MAX_VERSION 4
#define SESSION_RECORDER_TABLE_SIZE_V1 56
#define SESSION_RECORDER_TABLE_SIZE_V2 72
#define SESSION_RECORDER_TABLE_SIZE_V3 80
#define SESSION_RECORDER_TABLE_SIZE_V4 104

/* Writes 1 and 4; 1 (nothing written) when either pointer is null. */
VLK_EXPORT SessionRecorderResult SessionRecorder_QueryVersion(uint32_t *minVersion,
                                                              uint32_t *maxVersion);
/*
 * Fills the first SESSION_RECORDER_TABLE_SIZE_V<version> bytes of the caller's table; 1, with
 * nothing written, for an unsupported version, a null table or a tableSize below that size.
 */
VLK_EXPORT SessionRecorderResult SessionRecorder_QueryInterface(uint32_t version, void *table,
                                                                uint64_t tableSize);
/* The table size of a version; 1 (logged) for an unsupported version or a null size. */
VLK_EXPORT SessionRecorderResult SessionRecorderStructSize(uint32_t version, uint64_t *size);

/*
 * Sets the recorder up: logging under logFileName (or "SessionRecorder"), the agent's
 * configuration, the IPC link (retried every 10 seconds until the desktop magic file has content
 * and the agent accepts), the poll thread. callback receives session events. 0, or 2 when the
 * poll thread cannot be made. A link that is already up is kept.
 */
VLK_EXPORT SessionRecorderResult SessionRecorder_Initialize(const char *logFileName, void *reserved,
                                                            void *userData,
                                                            SessionRecorderInfoCb callback);
/* Stops every recording and tears the recorder down (the IPC link stays); always 0. */
VLK_EXPORT SessionRecorderResult SessionRecorder_Cleanup(void);
/*
 * The agent's session identifiers. sessionListSize: in, the array's capacity; out, the count.
 * A null sessionList asks for the count only. 0, 1, 3 or 4 (capacity left unchanged).
 */
VLK_EXPORT SessionRecorderResult SessionRecorder_GetSessionList(uint64_t *sessionList,
                                                                uint64_t *sessionListSize);
/*
 * The agent's information about a session as indented JSON. bufferLen: in, the buffer's size;
 * out, the bytes needed with the NUL. A null buffer asks for the size. 0, 1, 4 or 6.
 */
VLK_EXPORT SessionRecorderResult SessionRecorder_GetSessionInfo(uint64_t sessionId, char *buffer,
                                                                uint64_t *bufferLen);
/* Starts recording a session with version-1 records; 0, 7, 9 or 10. Takes at least 1 second. */
VLK_EXPORT SessionRecorderResult SessionRecorder_Start(uint64_t sessionId, void *userData,
                                                       SessionRecorderDataCb dataCb,
                                                       SessionRecorderErrorCb errorCb);
/* Start with version-2 records (stream ends carry their reason). */
VLK_EXPORT SessionRecorderResult SessionRecorder_StartV2(uint64_t sessionId, void *userData,
                                                         SessionRecorderDataCb dataCb,
                                                         SessionRecorderErrorCb errorCb);
/* Stop, then StartV2; 11 when the stop fails. */
VLK_EXPORT SessionRecorderResult SessionRecorder_Restart(uint64_t sessionId, void *userData,
                                                         SessionRecorderDataCb dataCb,
                                                         SessionRecorderErrorCb errorCb);
/* Stops the session's recording; 0, 1 (session 0) or 11. */
VLK_EXPORT SessionRecorderResult SessionRecorder_Stop(uint64_t sessionId);
/* Delivers the MP4 header of every open stream of the session through its data callback; 0/8. */
VLK_EXPORT SessionRecorderResult SessionRecorder_GetMP4Header(uint64_t sessionId);
/* The agent's version and build number, each a new string for free(); 0, 1 or 13. */
VLK_EXPORT SessionRecorderResult SessionRecorder_GetProductVersion(char **agentBuildVersion,
                                                                   char **agentBuildNumber);
/* Asks the agent to show a message box in the session; 0, 1 or 14. */
VLK_EXPORT SessionRecorderResult SessionRecorder_SendMessageBox(uint64_t sessionId,
                                                                const char *messageboxIcon,
                                                                const char *messageboxText);
/*
 * The local groups of the user, named with the agent's single-sign-on name format, joined by
 * ";" into a new string for free(). *groupNameList must be null. 0, 1, 12 or 13. Needs no
 * Initialize.
 */
VLK_EXPORT SessionRecorderResult SessionRecorder_GetUserGroups(const char *username,
                                                               const char *domain,
                                                               char **groupNameList);

VLK_EXTERN_C_END
