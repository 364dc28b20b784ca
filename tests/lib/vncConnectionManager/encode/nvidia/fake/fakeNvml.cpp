// A stand-in of NVIDIA's management library "libnvidia-ml.so.1" over a scripted GPU inventory
// (the "nvml" member of the script). Without a script it has one idle device. Built with
// FAKE_NVML_OMIT_NAME it lacks nvmlDeviceGetName.

#include "fakeScript.h"
#include "nvmlApi.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// This name goes into the "lib" member of each log line written here, which tells these calls from
// those of another library writing to the same log.
const char *kLib = "nvml";

// Goes back to fake::script() on every call, so a script file changed in the middle of a test
// counts from the next NVML call on. A member "nvml" that is missing or not an object reads as {},
// and callers can look up keys without checking.
Json::Value nvmlScript()
{
   Json::Value s = fake::script()["nvml"];
   return s.isObject() ? s : Json::Value(Json::objectValue);
}

// A "devices" member counts even when it is empty: "devices": [] means no GPU at all, while
// leaving it out gives one device described by {}, whose values are all defaults.
Json::Value devices()
{
   const Json::Value s = nvmlScript();
   if (s.isMember("devices")) {
      return s["devices"];
   }
   Json::Value list(Json::arrayValue);
   list.append(Json::Value(Json::objectValue));
   return list;
}

// The scripted device behind a handle, or null.
bool device(nvml::Device handle, Json::Value *out)
{
   // A handle is the device's index plus one, as nvmlDeviceGetHandleByIndex makes it, so null
   // never names a device: handle 2 reads list[1], and with two devices handle 3 is refused. The
   // list is read afresh, so a handle stops working if the script shrinks below it. On failure
   // *out keeps its value.
   const auto index = reinterpret_cast<uintptr_t>(handle);
   const Json::Value list = devices();
   if (index == 0 || index > list.size()) {
      return false;
   }
   *out = list[static_cast<Json::ArrayIndex>(index - 1)];
   return true;
}

// Writes the log line and hands the status back, so that an entry point can end in "return
// logged(...)" and the log shows the very status its caller got.
nvml::Return logged(const char *call, nvml::Return status, Json::Value fields = Json::Value())
{
   if (!fields.isObject()) {
      fields = Json::Value(Json::objectValue);
   }
   fields["status"] = status;
   fake::logCall(kLib, call, fields);
   return status;
}

// Copies text into a buffer of length bytes: with noNul the text fills it without a terminator.
void copyText(char *buffer, unsigned int length, const std::string &text, bool noNul)
{
   // Leaves before length - 1 is computed, which for a length of 0 would wrap round to a huge
   // unsigned value.
   if (buffer == nullptr || length == 0) {
      return;
   }
   // The text repeats until every byte is used: "abc" in 5 bytes becomes "abcab". An empty text
   // gives 'x' throughout, which also avoids a modulo by zero.
   if (noNul) {
      for (unsigned int i = 0; i < length; i++) {
         buffer[i] = text.empty() ? 'x' : text[i % text.size()];
      }
      return;
   }
   // Keeps one byte for the terminator and cuts longer text: "535.104" in 4 bytes becomes "535"
   // and a NUL.
   const size_t n = std::min<size_t>(text.size(), length - 1);
   memcpy(buffer, text.data(), n);
   buffer[n] = '\0';
}

// The two-call list protocol: a buffer too small (or none) gets the count and error 7.
template <typename Entry, typename Fill>
nvml::Return list(const char *call, nvml::Device handle, unsigned int *count, Entry *entries,
                  const char *member, Fill fill)
{
   Json::Value d;
   if (!device(handle, &d) || count == nullptr) {
      return logged(call, 2);
   }
   // The error key follows from the member, such as "samplesError" for "samples". It applies only
   // when a buffer is passed, so the size query before it still succeeds in finding the count.
   const std::string errorKey = std::string(member) + "Error";
   Json::Value fields(Json::objectValue);
   // Must be read before *count is overwritten below, or the log would lose the capacity the
   // caller offered.
   fields["given"] = *count;
   fields["buffer"] = entries != nullptr;
   if (entries != nullptr && d[errorKey].asInt() != 0) {
      return logged(call, d[errorKey].asInt(), fields);
   }
   const Json::Value items = d[member];
   // "grow" imitates a list that gets longer between the two calls. With 2 items and "grow": 1 the
   // query answers 2; the call with room for 2 then finds n = 3 and fails with the new count, and
   // a retry with room for 3 succeeds.
   unsigned int n = items.size() + (entries != nullptr ? d["grow"].asUInt() : 0);
   // "claim" replaces the answer of the size query alone. With 2 items and "claim": 5 the caller
   // is told 5, but the filling call returns 2 entries and sets *count to 2.
   if (d.isMember("claim") && entries == nullptr) {
      n = d["claim"].asUInt();
   }
   // A size query for an empty list is a success with count 0, since nothing is left to fetch. Any
   // other query, or a buffer that is too small, gets the needed count and no entries.
   if (entries == nullptr || *count < n) {
      *count = n;
      fields["count"] = n;
      return logged(
          call, n == 0 && entries == nullptr ? nvml::kSuccess : nvml::kErrInsufficientSize, fields);
   }
   // Here *count is at least n, so the writes stay inside the capacity the caller stated. Slots
   // after n are left as they were.
   for (unsigned int i = 0; i < n; i++) {
      Entry e{};
      // Entries added by "grow" have no item in the script and are filled from {}, so they get the
      // default pid: the third entry, i = 2, has pid 1002. Fields that fill doesn't set stay zero
      // from e{}.
      fill(e, i < items.size() ? items[i] : Json::Value(Json::objectValue), i);
      entries[i] = e;
   }
   *count = n;
   fields["count"] = n;
   return logged(call, nvml::kSuccess, fields);
}

// The global's constructor and destructor run as the library is loaded and unloaded, which puts
// both moments in the log. They use only logCall, which doesn't touch the script or the call
// counts, so the order in which the globals of the two source files are set up doesn't matter.
struct Lifetime {
   Lifetime() { fake::logCall(kLib, "load"); }
   ~Lifetime() { fake::logCall(kLib, "unload"); }
} gLifetime;

} // namespace

FAKE_EXPORT nvml::Return nvmlInit()
{
   // Called exactly once here because it counts the call. A matching "fail" rule with a nonzero
   // status wins; otherwise "init" gives the status, 0 when absent. With a rule for "nth": 2 and
   // status 9, the first call follows "init" and the second returns 9.
   const int status = fake::failure("nvmlInit");
   return logged("nvmlInit", status != 0 ? status : nvmlScript()["init"].asInt());
}

FAKE_EXPORT nvml::Return nvmlShutdown()
{
   return logged("nvmlShutdown", nvmlScript()["shutdown"].asInt());
}

// The strings are literals, so the caller must not free them. This call isn't logged, and statuses
// 2 and 6, which other entry points return, fall to the default text.
FAKE_EXPORT const char *nvmlErrorString(nvml::Return code)
{
   switch (code) {
   case 0:
      return "Success";
   case 4:
      return "Insufficient Permissions";
   case 7:
      return "Insufficient Size";
   case 9:
      return "Driver Not Loaded";
   default:
      return "Unknown Error";
   }
}

FAKE_EXPORT nvml::Return nvmlSystemGetDriverVersion(char *version, unsigned int length)
{
   const Json::Value s = nvmlScript();
   // A scripted error returns before the buffer is touched. "versionNoNul" is shared with
   // nvmlSystemGetNVMLVersion, so it affects both version strings.
   if (s["driverVersionError"].asInt() != 0) {
      return logged("nvmlSystemGetDriverVersion", s["driverVersionError"].asInt());
   }
   copyText(version, length, s.get("driverVersion", "535.104").asString(),
            s["versionNoNul"].asBool());
   return logged("nvmlSystemGetDriverVersion", nvml::kSuccess);
}

FAKE_EXPORT nvml::Return nvmlSystemGetNVMLVersion(char *version, unsigned int length)
{
   const Json::Value s = nvmlScript();
   if (s["nvmlVersionError"].asInt() != 0) {
      return logged("nvmlSystemGetNVMLVersion", s["nvmlVersionError"].asInt());
   }
   copyText(version, length, s.get("nvmlVersion", "12.535.104").asString(),
            s["versionNoNul"].asBool());
   return logged("nvmlSystemGetNVMLVersion", nvml::kSuccess);
}

// "count" can disagree with the device list: with "count": 3 and one device, the caller is told 3,
// but indexes 1 and 2 get status 2 from nvmlDeviceGetHandleByIndex.
FAKE_EXPORT nvml::Return nvmlDeviceGetCount(unsigned int *count)
{
   const Json::Value s = nvmlScript();
   if (s["countError"].asInt() != 0) {
      return logged("nvmlDeviceGetCount", s["countError"].asInt());
   }
   *count = s.isMember("count") ? s["count"].asUInt() : devices().size();
   return logged("nvmlDeviceGetCount", nvml::kSuccess);
}

FAKE_EXPORT nvml::Return nvmlDeviceGetHandleByIndex(unsigned int index, nvml::Device *handle)
{
   const Json::Value list = devices();
   Json::Value fields(Json::objectValue);
   fields["index"] = index;
   if (index >= list.size()) {
      return logged("nvmlDeviceGetHandleByIndex", 2, fields);
   }
   // Set per device, so one GPU can fail while its neighbours still give handles. *handle isn't
   // written on an error.
   const int error = list[index]["handleError"].asInt();
   if (error != 0) {
      return logged("nvmlDeviceGetHandleByIndex", error, fields);
   }
   *handle = reinterpret_cast<nvml::Device>(static_cast<uintptr_t>(index) + 1);
   return logged("nvmlDeviceGetHandleByIndex", nvml::kSuccess, fields);
}

#ifndef FAKE_NVML_OMIT_NAME
FAKE_EXPORT nvml::Return nvmlDeviceGetName(nvml::Device handle, char *name, unsigned int length)
{
   Json::Value d;
   if (!device(handle, &d)) {
      return logged("nvmlDeviceGetName", 2);
   }
   if (d["nameError"].asInt() != 0) {
      return logged("nvmlDeviceGetName", d["nameError"].asInt());
   }
   copyText(name, length, d.get("name", "Fake GPU").asString(), d["nameNoNul"].asBool());
   // The buffer length is logged only on success; the error paths above log the status alone.
   Json::Value fields(Json::objectValue);
   fields["length"] = length;
   return logged("nvmlDeviceGetName", nvml::kSuccess, fields);
}
#endif

FAKE_EXPORT nvml::Return nvmlDeviceGetVirtualizationMode(nvml::Device handle, uint32_t *mode)
{
   Json::Value d;
   if (!device(handle, &d)) {
      return logged("nvmlDeviceGetVirtualizationMode", 2);
   }
   if (d["modeError"].asInt() != 0) {
      return logged("nvmlDeviceGetVirtualizationMode", d["modeError"].asInt());
   }
   *mode = d["mode"].asUInt();
   return logged("nvmlDeviceGetVirtualizationMode", nvml::kSuccess);
}

FAKE_EXPORT nvml::Return nvmlDeviceGetMemoryInfo(nvml::Device handle, nvml::Memory *memory)
{
   Json::Value d;
   if (!device(handle, &d)) {
      return logged("nvmlDeviceGetMemoryInfo", 2);
   }
   if (d["memoryError"].asInt() != 0) {
      return logged("nvmlDeviceGetMemoryInfo", d["memoryError"].asInt());
   }
   // Without a script the figures are 8 << 30 in total, 1 << 30 used and 7 << 30 free. The UInt64
   // operands matter, as 8 << 30 doesn't fit a 32-bit int.
   const Json::Value m = d["memory"];
   memory->total = m.get("total", Json::UInt64{8} << 30).asUInt64();
   memory->used = m.get("used", Json::UInt64{1} << 30).asUInt64();
   // Comes last because its default is worked out from the two fields just set. An explicit "free"
   // is taken as it is, even if the sum doesn't match.
   memory->free = m.get("free", Json::UInt64{memory->total - memory->used}).asUInt64();
   return logged("nvmlDeviceGetMemoryInfo", nvml::kSuccess);
}

// The buffer comes before the count here, the reverse of the two process lists below. The last
// argument is ignored, so every call returns the full scripted list.
FAKE_EXPORT nvml::Return nvmlDeviceGetProcessUtilization(nvml::Device handle,
                                                         nvml::ProcessUtilizationSample *samples,
                                                         unsigned int *count, unsigned long long)
{
   return list("nvmlDeviceGetProcessUtilization", handle, count, samples, "samples",
               [](nvml::ProcessUtilizationSample &e, const Json::Value &v, unsigned int i) {
                  e.pid = v.get("pid", 1000 + i).asUInt();
                  e.smUtil = v["sm"].asUInt();
                  e.memUtil = v["mem"].asUInt();
                  e.encUtil = v["enc"].asUInt();
                  e.decUtil = v["dec"].asUInt();
               });
}

FAKE_EXPORT nvml::Return nvmlDeviceGetGraphicsRunningProcesses(nvml::Device handle,
                                                               unsigned int *count,
                                                               nvml::ProcessInfo *infos)
{
   return list("nvmlDeviceGetGraphicsRunningProcesses", handle, count, infos, "graphics",
               [](nvml::ProcessInfo &e, const Json::Value &v, unsigned int i) {
                  e.pid = v.get("pid", 1000 + i).asUInt();
                  e.usedGpuMemory = v["mem"].asUInt64();
               });
}

FAKE_EXPORT nvml::Return nvmlDeviceGetComputeRunningProcesses(nvml::Device handle,
                                                              unsigned int *count,
                                                              nvml::ProcessInfo *infos)
{
   return list("nvmlDeviceGetComputeRunningProcesses", handle, count, infos, "compute",
               [](nvml::ProcessInfo &e, const Json::Value &v, unsigned int i) {
                  e.pid = v.get("pid", 1000 + i).asUInt();
                  e.usedGpuMemory = v["mem"].asUInt64();
               });
}

FAKE_EXPORT nvml::Return nvmlSystemGetProcessName(unsigned int pid, char *name, unsigned int length)
{
   // JSON member names are strings, so pid 1000 is looked up as "1000". The names belong to the
   // whole script and not to a device; a pid that isn't listed gets status 6.
   const Json::Value names = nvmlScript()["processNames"];
   const std::string key = std::to_string(pid);
   Json::Value fields(Json::objectValue);
   fields["pid"] = pid;
   fields["length"] = length;
   if (!names.isMember(key)) {
      return logged("nvmlSystemGetProcessName", 6, fields);
   }
   copyText(name, length, names[key].asString(), nvmlScript()["processNameNoNul"].asBool());
   return logged("nvmlSystemGetProcessName", nvml::kSuccess, fields);
}

FAKE_EXPORT nvml::Return nvmlDeviceGetEncoderUtilization(nvml::Device handle,
                                                         unsigned int *utilization,
                                                         unsigned int *period)
{
   Json::Value d;
   if (!device(handle, &d) || d["encoderUtilError"].asInt() != 0) {
      // The GNU form a ?: b yields a unless it is zero. With a bad handle d is still null, its
      // error reads as 0 and the status becomes 2; a scripted error is returned as it is.
      return logged("nvmlDeviceGetEncoderUtilization", d["encoderUtilError"].asInt() ?: 2);
   }
   *utilization = d["encoderUtil"].asUInt();
   *period = 1000000;
   return logged("nvmlDeviceGetEncoderUtilization", nvml::kSuccess);
}

FAKE_EXPORT nvml::Return nvmlDeviceGetUtilizationRates(nvml::Device handle,
                                                       nvml::Utilization *rates)
{
   Json::Value d;
   if (!device(handle, &d) || d["ratesError"].asInt() != 0) {
      return logged("nvmlDeviceGetUtilizationRates", d["ratesError"].asInt() ?: 2);
   }
   rates->gpu = d["gpuUtil"].asUInt();
   rates->memory = d["memUtil"].asUInt();
   return logged("nvmlDeviceGetUtilizationRates", nvml::kSuccess);
}

FAKE_EXPORT nvml::Return nvmlDeviceGetEncoderCapacity(nvml::Device handle, uint32_t type,
                                                      unsigned int *capacity)
{
   Json::Value d;
   Json::Value fields(Json::objectValue);
   fields["type"] = type;
   // Any type other than H264 uses the HEVC keys, both for the error here and for the capacity
   // below. A capacity the script doesn't give is 0.
   const char *key = type == nvml::kEncoderQueryH264 ? "capH264Error" : "capHEVCError";
   if (!device(handle, &d) || d[key].asInt() != 0) {
      return logged("nvmlDeviceGetEncoderCapacity", d[key].asInt() ?: 2, fields);
   }
   *capacity = d[type == nvml::kEncoderQueryH264 ? "capH264" : "capHEVC"].asUInt();
   return logged("nvmlDeviceGetEncoderCapacity", nvml::kSuccess, fields);
}
