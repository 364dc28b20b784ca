// Version negotiation, the function table and the enumeration names of the recorder interface.

#include "SessionRecUtil.h"

#include "agentLog.h"

#include <cstddef>
#include <cstring>

static_assert(sizeof(SessionRecorderData) == 64, "SessionRecorderData is 64 bytes");
static_assert(offsetof(SessionRecorderData, sessionId) == 8, "sessionId at 8");
static_assert(offsetof(SessionRecorderData, streamId) == 16, "streamId at 16");
static_assert(offsetof(SessionRecorderData, streamCount) == 24, "streamCount at 24");
static_assert(offsetof(SessionRecorderData, dataType) == 32, "dataType at 32");
static_assert(offsetof(SessionRecorderData, opCode) == 36, "opCode at 36");
static_assert(offsetof(SessionRecorderData, data) == 40, "data at 40");
static_assert(offsetof(SessionRecorderData, size) == 48, "size at 48");
static_assert(offsetof(SessionRecorderData, endCode) == 56, "endCode at 56");
static_assert(sizeof(SessionRecorderInfo) == 32, "SessionRecorderInfo is 32 bytes");
static_assert(offsetof(SessionRecorderInfo, infoType) == 16, "infoType at 16");
static_assert(offsetof(SessionRecorderInfo, jsonText) == 24, "jsonText at 24");
static_assert(sizeof(SessionRecorderFunctionTable) == SESSION_RECORDER_TABLE_SIZE_V4,
              "the full table is the version-4 table");
static_assert(offsetof(SessionRecorderFunctionTable, GetMP4Header) ==
                  SESSION_RECORDER_TABLE_SIZE_V1,
              "version 2 begins after version 1");
static_assert(offsetof(SessionRecorderFunctionTable, Restart) == SESSION_RECORDER_TABLE_SIZE_V2,
              "version 3 begins after version 2");
static_assert(offsetof(SessionRecorderFunctionTable, GetProductVersion) ==
                  SESSION_RECORDER_TABLE_SIZE_V3,
              "version 4 begins after version 3");

namespace {

constexpr uint64_t kTableSizes[] = {SESSION_RECORDER_TABLE_SIZE_V1, SESSION_RECORDER_TABLE_SIZE_V2,
                                    SESSION_RECORDER_TABLE_SIZE_V3, SESSION_RECORDER_TABLE_SIZE_V4};

// Every slot of the newest version; a version's table is the prefix of its size.
const SessionRecorderFunctionTable kFullTable = {
    SESSION_RECORDER_MAX_VERSION,
    SessionRecorder_Initialize,
    SessionRecorder_Cleanup,
    SessionRecorder_GetSessionList,
    SessionRecorder_GetSessionInfo,
    SessionRecorder_Start,
    SessionRecorder_Stop,
    SessionRecorder_GetMP4Header,
    SessionRecorder_StartV2,
    SessionRecorder_Restart,
    SessionRecorder_GetProductVersion,
    SessionRecorder_SendMessageBox,
    SessionRecorder_GetUserGroups,
};

bool Supported(uint32_t version)
{
   return version >= SESSION_RECORDER_MIN_VERSION && version <= SESSION_RECORDER_MAX_VERSION;
}

struct EnumName {
   int value;
   const char *name;
};

const char *Lookup(const EnumName *names, size_t count, int value)
{
   for (size_t i = 0; i < count; i++) {
      if (names[i].value == value) {
         return names[i].name;
      }
   }
   return "Unknown";
}

constexpr EnumName kOpCodes[] = {{SR_STREAM_INVALID, "SR_STREAM_INVALID"},
                                 {SR_STREAM_START, "SR_STREAM_START"},
                                 {SR_STREAM_DATA, "SR_STREAM_DATA"},
                                 {SR_STREAM_END, "SR_STREAM_END"}};
constexpr EnumName kEndCodes[] = {{SR_REASON_INVALID, "SR_REASON_INVALID"},
                                  {SR_REASON_SOCKET_CLOSE, "SR_REASON_SOCKET_CLOSE"},
                                  {SR_REASON_MODE_CHANGE, "SR_REASON_MODE_CHANGE"},
                                  {SR_REASON_H264_RESET, "SR_REASON_H264_RESET"},
                                  {SR_REASON_UNKNOWN, "SR_REASON_UNKNOWN"}};
constexpr EnumName kDataTypes[] = {{SR_MP4_INVALID, "SR_MP4_INVALID"},
                                   {SR_MP4_HEADER, "SR_MP4_HEADER"},
                                   {SR_MP4_DATA, "SR_MP4_DATA"}};
constexpr EnumName kErrorTypes[] = {{SR_NETWORK_INTERRUPT_ERROR, "SR_NETWORK_INTERRUPT_ERROR"},
                                    {SR_ENCODER_TYPE_ERROR, "SR_ENCODER_TYPE_ERROR"},
                                    {SR_GENERAL_DECODE_ERROR, "SR_GENERAL_DECODE_ERROR"}};
constexpr EnumName kInfoTypes[] = {{SR_INFO_INVALID, "SR_INFO_INVALID"},
                                   {SR_INFO_CONNECTION_EVENT, "SR_INFO_CONNECTION_EVENT"},
                                   {SR_INFO_PRIMARY_SESSION_INFO, "SR_INFO_PRIMARY_SESSION_INFO"}};

} // namespace

const char *SessionRecUtil::ToCString(SessionRecorderOpCode value)
{
   return Lookup(kOpCodes, VLK_ARRAYSIZE(kOpCodes), value);
}

const char *SessionRecUtil::ToCString(SessionRecorderStreamEndCode value)
{
   return Lookup(kEndCodes, VLK_ARRAYSIZE(kEndCodes), value);
}

const char *SessionRecUtil::ToCString(SessionRecorderDataType value)
{
   return Lookup(kDataTypes, VLK_ARRAYSIZE(kDataTypes), value);
}

const char *SessionRecUtil::ToCString(SessionRecorderErrorType value)
{
   return Lookup(kErrorTypes, VLK_ARRAYSIZE(kErrorTypes), value);
}

const char *SessionRecUtil::ToCString(SessionRecorderInfoType value)
{
   return Lookup(kInfoTypes, VLK_ARRAYSIZE(kInfoTypes), value);
}

SessionRecorderResult SessionRecorder_QueryVersion(uint32_t *minVersion, uint32_t *maxVersion)
{
   if (minVersion == nullptr || maxVersion == nullptr) {
      return SR_RESULT_INVALID_ARGUMENT;
   }
   *minVersion = SESSION_RECORDER_MIN_VERSION;
   *maxVersion = SESSION_RECORDER_MAX_VERSION;
   return SR_RESULT_SUCCESS;
}

SessionRecorderResult SessionRecorderStructSize(uint32_t version, uint64_t *size)
{
   if (!Supported(version)) {
      LogError("SessionRecorderLibrary->%s:Requested an unsupported SessionRecorder API "
               "version:%u (Min supported version:%u, Max supported version:%u).",
               __func__, version, SESSION_RECORDER_MIN_VERSION, SESSION_RECORDER_MAX_VERSION);
      return SR_RESULT_INVALID_ARGUMENT;
   }
   if (size == nullptr) {
      LogError("SessionRecorderLibrary->%s:Invalid empty argument, size:NULL.", __func__);
      return SR_RESULT_INVALID_ARGUMENT;
   }
   *size = kTableSizes[version - 1];
   return SR_RESULT_SUCCESS;
}

SessionRecorderResult SessionRecorder_QueryInterface(uint32_t version, void *table,
                                                     uint64_t tableSize)
{
   if (!Supported(version) || table == nullptr) {
      return SR_RESULT_INVALID_ARGUMENT;
   }
   uint64_t required = 0;
   if (SessionRecorderStructSize(version, &required) != SR_RESULT_SUCCESS || tableSize < required) {
      return SR_RESULT_INVALID_ARGUMENT;
   }
   SessionRecorderFunctionTable filled = kFullTable;
   filled.version = version;
   memcpy(table, &filled, required);
   return SR_RESULT_SUCCESS;
}
