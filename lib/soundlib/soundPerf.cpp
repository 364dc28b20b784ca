// The SoundPerf timing probe.

#include "soundPerf.h"
#include "config.h"
#include "hostinfo.h"
#include "log.h"

#include <cstring>

// Logs polls of a sound stream that come later than expected, when the configured level is not 0.
int32_t soundPerfLevel;

namespace {

uint32_t gNextStream;

} // namespace

extern "C" {

void SoundPerf_Init(void)
{
   __atomic_store_n(&soundPerfLevel, Config_GetLong(0, "sound.perf.level"), __ATOMIC_RELAXED);
}

void SoundPerf_InitStream(SoundPerfProbe *probe, const SoundStreamParams *params)
{
   memset(probe, 0, sizeof *probe);
   probe->streamNumber = __atomic_fetch_add(&gNextStream, 1, __ATOMIC_RELAXED);
   probe->params = *params;
}

void SoundPerf_Poll(SoundPerfProbe *probe, int64_t intervalUs, int64_t toleranceUs)
{
   const int64_t now = Hostinfo_SystemTimerNS() / 1000;
   // With an interval of 10000, a tolerance of 2000 and a last poll at 1000000, a poll at 1013000
   // is 3000 late and is logged. A zero lastPollUs means no earlier poll.
   const int64_t late = now - intervalUs - probe->lastPollUs;
   if (probe->lastPollUs != 0 && late > toleranceUs &&
       __atomic_load_n(&soundPerfLevel, __ATOMIC_RELAXED) != 0) {
      Log("SOUNDPERF: %x: %ld: Late poll = %ld\n", probe->streamNumber, static_cast<long>(now),
          static_cast<long>(late));
   }
   probe->lastPollUs = now;
}

} // extern "C"
