/*
 * SoundPerf: a timing probe for sound streams that logs polls arriving later than expected, when
 * "sound.perf.level" (read by SoundPerf_Init) is not 0. A probe belongs to one stream and is used
 * from one thread at a time; stream numbers come from a process-wide atomic counter.
 */
#pragma once

#include "soundLib.h"

VLK_EXTERN_C_BEGIN

typedef struct SoundPerfProbe {
   uint32_t streamNumber;
   SoundStreamParams params;
   int64_t lastPollUs; /* 0 until the first poll */
} SoundPerfProbe;

/* The level read by SoundPerf_Init; 0 turns the probes' log lines off. */
VLK_EXPORT extern int32_t soundPerfLevel;

/* Reads "sound.perf.level" (default 0) into soundPerfLevel. */
VLK_EXPORT void SoundPerf_Init(void);

/* Clears the probe, numbers it and keeps a copy of the stream's parameters. */
VLK_EXPORT void SoundPerf_InitStream(SoundPerfProbe *probe, const SoundStreamParams *params);

/*
 * Records a poll now; when an earlier one is recorded and this one comes more than toleranceUs
 * after the expected intervalUs, logs "SOUNDPERF: <stream>: <now>: Late poll = <lateness>".
 */
VLK_EXPORT void SoundPerf_Poll(SoundPerfProbe *probe, int64_t intervalUs, int64_t toleranceUs);

VLK_EXTERN_C_END
