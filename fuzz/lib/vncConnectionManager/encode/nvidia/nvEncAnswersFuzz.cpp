// The answers of NVIDIA's libraries taken from the input: NVML's codes, counts, texts (which may
// fill their buffers without a terminator) and process lists whose counts change between the two
// calls; the encode driver's capability values and preset configurations. The inventory, memory
// report, capacity check, capability queries and dumps must give a defined result, read nothing
// outside the buffers they passed, and never ask for more entries than the first answer allowed.
// Log lines are formatted into a silent output, so the sanitizers see every text.

#include "logCapture.h"
#include "nvEncLibrary.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Input {
 public:
   void reset(const uint8_t *data, size_t size)
   {
      data_ = data;
      size_ = size;
      pos_ = 0;
   }
   uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
   uint32_t u32()
   {
      uint32_t v = 0;
      for (int i = 0; i < 4; i++) {
         v = v << 8 | byte();
      }
      return v;
   }
   // Mostly success; else any code, the list protocol's 7 among them.
   int32_t code()
   {
      const uint8_t b = byte();
      return b < 160 ? 0 : b < 200 ? 7 : b - 200;
   }
   // A count: small most of the time, sometimes anything.
   uint32_t count() { return byte() < 200 ? byte() % 8 : u32(); }
   // Fills a text buffer from the input, with a terminator only when the input asks for one.
   void text(char *buffer, unsigned int length)
   {
      if (buffer == nullptr || length == 0) {
         return;
      }
      const unsigned int n = byte() % (length + 1);
      for (unsigned int i = 0; i < n; i++) {
         buffer[i] = static_cast<char>(byte() | 1);
      }
      if (n < length) {
         buffer[n] = '\0';
      }
   }

 private:
   const uint8_t *data_ = nullptr;
   size_t size_ = 0;
   size_t pos_ = 0;
};

Input gIn;
// What the second call of a list may hold: the count the first call answered.
unsigned int gAllowed = 0;

void check(bool cond)
{
   if (!cond) {
      abort();
   }
}

nvml::Device device()
{
   return reinterpret_cast<nvml::Device>(static_cast<uintptr_t>(1 + gIn.byte()));
}

template <typename Entry> nvml::Return list(unsigned int *count, Entry *entries)
{
   const nvml::Return r = gIn.code();
   if (entries == nullptr) {
      gAllowed = std::min(gIn.count(), NvEncNvml::kMaxProcesses);
      *count = gAllowed;
      return r;
   }
   check(*count <= gAllowed);
   for (unsigned int i = 0; i < *count; i++) {
      memset(&entries[i], 0, sizeof entries[i]);
      entries[i].pid = gIn.byte() % 4;
   }
   // The answer may claim more than it wrote.
   *count = gIn.count();
   return r;
}

const NvEncNvml::Entries kEntries = {
    []() -> nvml::Return { return gIn.code(); },
    []() -> nvml::Return { return gIn.code(); },
    [](nvml::Return) -> const char * { return "error"; },
    [](unsigned int *n) -> nvml::Return {
       *n = gIn.count();
       return gIn.code();
    },
    [](unsigned int, nvml::Device *d) -> nvml::Return {
       *d = device();
       return gIn.code();
    },
    [](nvml::Device, unsigned int *u, unsigned int *p) -> nvml::Return {
       *u = gIn.u32();
       *p = gIn.u32();
       return gIn.code();
    },
    [](nvml::Device, uint32_t, unsigned int *c) -> nvml::Return {
       *c = gIn.u32();
       return gIn.code();
    },
    [](nvml::Device, nvml::Memory *m) -> nvml::Return {
       m->total = gIn.u32() * 4096ull;
       m->used = gIn.byte() < 128 ? m->total - gIn.byte() : gIn.u32();
       m->free = gIn.u32();
       return gIn.code();
    },
    [](nvml::Device, nvml::Utilization *u) -> nvml::Return {
       u->gpu = gIn.u32();
       u->memory = gIn.u32();
       return gIn.code();
    },
    [](nvml::Device, nvml::ProcessUtilizationSample *s, unsigned int *n,
       unsigned long long) -> nvml::Return { return list(n, s); },
    [](unsigned int, char *name, unsigned int length) -> nvml::Return {
       check(length <= nvml::kProcessNameLimit);
       gIn.text(name, length);
       return gIn.code();
    },
    [](nvml::Device, unsigned int *n, nvml::ProcessInfo *p) -> nvml::Return { return list(n, p); },
    [](nvml::Device, unsigned int *n, nvml::ProcessInfo *p) -> nvml::Return { return list(n, p); },
    [](char *v, unsigned int length) -> nvml::Return {
       gIn.text(v, length);
       return gIn.code();
    },
    [](char *v, unsigned int length) -> nvml::Return {
       gIn.text(v, length);
       return gIn.code();
    },
    [](nvml::Device, char *name, unsigned int length) -> nvml::Return {
       gIn.text(name, length);
       return gIn.code();
    },
    [](nvml::Device, uint32_t *mode) -> nvml::Return {
       *mode = gIn.u32();
       return gIn.code();
    },
};

nvenc::EncodeStatus getCaps(nvenc::Handle, nvenc::Guid, nvenc::CapsParam *, int *value)
{
   *value = static_cast<int>(gIn.u32());
   return gIn.code();
}

nvenc::EncodeStatus presetCount(nvenc::Handle, nvenc::Guid, uint32_t *count)
{
   *count = gIn.u32();
   return gIn.code();
}

nvenc::EncodeStatus presetConfig(nvenc::Handle, nvenc::Guid, nvenc::Guid, uint32_t,
                                 nvenc::PresetConfig *config)
{
   auto *bytes = reinterpret_cast<uint8_t *>(&config->presetCfg);
   const size_t n = sizeof config->presetCfg - sizeof config->presetCfg.reserved2;
   for (size_t i = 0; i < n; i++) {
      bytes[i] = gIn.byte();
   }
   return gIn.code();
}

nvenc::EncodeStatus legacyPresetConfig(nvenc::Handle h, nvenc::Guid codec, nvenc::Guid preset,
                                       nvenc::PresetConfig *config)
{
   return presetConfig(h, codec, preset, 0, config);
}

struct Silence {
   Silence()
   {
      CaptureOutput *out = CaptureOutput::make(kLogOutputFile, "file", VLK_LOG_TRIVIA);
      out->onLine = [](CaptureOutput *self, const std::string &) { self->lines.clear(); };
      Log_AddOutput(&out->header);
   }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static Silence silence;
   gIn.reset(data, size);

   NvEncNvml nvml;
   if (nvml.start(kEntries)) {
      nvml.memoryInfo();
      nvml.hasCapacity();
   }
   nvml.unload();

   nvenc::FunctionList functions = {};
   functions.nvEncGetEncodeCaps = getCaps;
   functions.nvEncGetEncodePresetCount = presetCount;
   functions.nvEncGetEncodePresetConfigEx = presetConfig;
   functions.nvEncGetEncodePresetConfig = legacyPresetConfig;
   const NvEncLogContext log = {1, 9, 9};
   auto &current = NvEncLibrary<nvenc::Api12>::instance();
   auto &legacy = NvEncLibrary<nvenc::Api81>::instance();
   for (uint32_t codec = 0; codec < kNvEncCodecCount; codec++) {
      current.queryCap(getCaps, nullptr, NvEncCodecGuid(codec), gIn.byte() % 64);
      current.dumpPresetConfig(log, nullptr, functions, NvEncCodecGuid(codec), "P",
                               nvenc::kPresetP1, gIn.byte(), "T");
      legacy.dumpPresetConfig(log, nullptr, functions, NvEncCodecGuid(codec), "P",
                              nvenc::kPresetLowLatencyHP, 0, "T");
   }
   current.dumpCaps(log, nullptr, functions);
   legacy.dumpCaps(log, nullptr, functions);
   return 0;
}
