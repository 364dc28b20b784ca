// The state of the test-only H.264 library build (fakeX264.cpp): what the encoder handed it and
// what it answers. The test reaches it through fakeX264State() of the loaded library.

#pragma once

#include "vncX264Ext.h"

#include <mutex>
#include <vector>

struct FakeX264Call {
   int slice;                 // slice index passed (the call runs on thread slice % 4)
   int bits;                  // bits so far passed
   int mb;                    // macroblock index passed
   int kind;                  // kind passed; -1: the kind in the encoder's array
   VNCX264SliceCounts counts; // running counts passed
   int answer;                // out: what getQP answered
};

struct FakeX264State {
   std::mutex mutex;
   // Recorded.
   VNCX264Param param;
   int opens;
   int closes;
   int encodes;
   int pictureCsp;
   int pictureWidth;
   int pictureHeight;
   std::vector<uint8_t> lastMbInfo; // after the callbacks of the last encode
   std::vector<uint8_t> lastMbKind;
   std::vector<uint8_t> lastLuma; // plane 0 of the last encode, width x height
   bool lastBlitMoved;            // the block-move hint of the last encode
   int lastBlitDx;
   int lastBlitDy;
   // Scripted.
   bool failOpen;
   bool failPictureAlloc;
   int encodeResult;                // negative: failure
   std::vector<uint8_t> nal;        // payload of one NAL (none when empty)
   int sliceCount;                  // passed to getQP
   std::vector<FakeX264Call> calls; // run on four threads at each encode
   std::vector<uint8_t> qpOut;      // written to mbQP after the calls (when not empty)
};

typedef FakeX264State *(*FakeX264StateFn)();
