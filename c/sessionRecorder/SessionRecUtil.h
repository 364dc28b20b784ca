// The names of the recorder interface's enumeration values, for log lines.
#pragma once

#include "sessionRecorder.h"

namespace SessionRecUtil {

// Each gives the value's name ("SR_STREAM_START", ...), or "Unknown" for a value not listed.
const char *ToCString(SessionRecorderOpCode value);
const char *ToCString(SessionRecorderStreamEndCode value);
const char *ToCString(SessionRecorderDataType value);
const char *ToCString(SessionRecorderErrorType value);
const char *ToCString(SessionRecorderInfoType value);

} // namespace SessionRecUtil
