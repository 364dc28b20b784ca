// The control side of the test tree's stand-in for NVIDIA's capture library (fakeNvFbc.cpp): a
// script of what each call answers, frames pushed by the test, and counters of what was called.
// Tests reach these through dlsym on the loaded "libnvidia-fbc.so.1".

#pragma once

#include <cstdint>

struct FakeNvFbcScript {
   int32_t createInstanceResult;
   int32_t createHandleResult;
   int32_t getStatusResult;
   uint32_t canCreate;
   uint32_t outputCount;
   uint32_t outputWidth[4];
   uint32_t outputHeight[4];
   int32_t createSessionResult;
   int32_t glSetUpResult;
   uint32_t textures[3];
   uint32_t textureTarget;
   bool makeTextures; // glGenTextures in the caller's current context instead of textures[]
   int32_t firstGrabResult;
   int32_t secondGrabResult;
   uint32_t firstGrabIndex;
   uint32_t secondGrabIndex;
   int32_t destroySessionResult;
   int32_t destroyHandleResult;
};

struct FakeNvFbcCounters {
   int32_t instances;
   int32_t handlesCreated;
   int32_t handlesDestroyed;
   int32_t sessionsCreated;
   int32_t sessionsDestroyed;
   int32_t glSetUps;
   int32_t loopGrabs;
   uint32_t lastSamplingPeriodMs;
   uint32_t lastOutputId;
   uint32_t lastFrameWidth;
   uint32_t lastFrameHeight;
   uint32_t lastCellSize;
   uint32_t externallyManaged;
   bool glxContextGiven;
};

using FakeNvFbcSetScriptFn = void (*)(const FakeNvFbcScript *script);
/* Queues a frame for output index: its difference map (columns x rows cells) and texture. */
using FakeNvFbcPushFrameFn = void (*)(uint32_t output, const uint8_t *cells, uint32_t columns,
                                      uint32_t rows, uint32_t textureIndex);
/* The next capture-loop grab of any session answers result. */
using FakeNvFbcFailNextGrabFn = void (*)(int32_t result);
using FakeNvFbcCountersFn = void (*)(FakeNvFbcCounters *out);
/* The texture names the last GL set-up handed out. */
using FakeNvFbcTexturesFn = void (*)(uint32_t *names);

/* A script under which everything works: one output per screen of the given sizes. */
inline FakeNvFbcScript fakeNvFbcWorkingScript(uint32_t outputs, uint32_t width, uint32_t height)
{
   FakeNvFbcScript s{};
   s.canCreate = 1;
   s.outputCount = outputs;
   for (uint32_t i = 0; i < 4; i++) {
      s.outputWidth[i] = width;
      s.outputHeight[i] = height;
   }
   s.textures[0] = 11;
   s.textures[1] = 12;
   s.textures[2] = 13;
   s.textureTarget = 0x0DE1;
   s.firstGrabIndex = 0;
   s.secondGrabIndex = 1;
   return s;
}
