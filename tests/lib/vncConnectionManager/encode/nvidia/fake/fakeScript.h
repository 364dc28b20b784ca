// What the stand-ins of NVIDIA's driver libraries share: the per-test script they follow and the
// call log they write, both named by the test through the environment.
//
//   VLK_FAKE_NVIDIA_SCRIPT  a JSON document, read again whenever the file changes
//   VLK_FAKE_NVIDIA_LOG     one JSON object per line is appended for every call
//
// Failure rules of the script: "fail": [{"call": name, "nth": n, "status": s}] fails the n-th call
// of that entry point since the library was loaded ("nth": 0 fails every call).

#pragma once

#include <json/json.h>

#include <string>

// The entry points of a stand-in, the only symbols it exports.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace fake {

// A copy of the current script (an empty object without one).
Json::Value script();
// Appends one line to the call log: {"lib": lib, "call": call, ...fields}.
void logCall(const char *lib, const char *call, const Json::Value &fields = Json::Value());
// Counts one call of the entry point and answers the status its failure rule asks for, or 0.
int failure(const char *call);
// A number of the script at path (members separated by '.'), or fallback.
Json::Int64 number(const std::string &path, Json::Int64 fallback);

} // namespace fake
