// Inside the NVIDIA region encoder: its record (the framework's head first) and the session
// set-up shared by the creation, frame and rate-control code.

#pragma once

#include "nvEncLibrary.h"
#include "nvEncRateControl.h"
#include "nvEncRegion.h"
#include "vncServerLinuxGL.h"

#include <cstdio>
#include <memory>

template <class Api> struct NvEncRegion {
   VNCRegionEncoder head;

   // Settings, clamped (and scaled for AV1) at creation.
   uint32_t codec;
   bool hevc;
   bool av1;
   bool yuv444;
   bool hdr;
   bool fullRange;
   bool customRC;
   bool takesH264Rect;
   int32_t width;
   int32_t height;
   uint8_t qpMax;
   uint8_t qpMin;
   int32_t bandwidthTargetPct;
   int32_t vbvLengthMs;
   uint32_t idrInterval; // 0: none
   int32_t capacityIntervalMs;
   NvEncLogContext log;

   // The session and what it was set up with.
   nvenc::Handle session;
   nvenc::FunctionList functions;
   void *bitstream;
   nvenc::InitializeParams init;
   nvenc::PresetConfig preset;
   nvenc::Config config;
   nvenc::RcParams pending; // the rate control the next picture asks for
   nvenc::PicParams pic;

   // The two input slots: the capture's texture record and name, and their registration.
   struct Slot {
      const void *record;
      nvenc::InputResourceOpenGLTex texture;
      void *registered;
   } slots[2];
   VNCServerLinuxGLCtx *glContext;

   uint32_t mp4FrameIndex;
   uint32_t framesEncoded;
   uint32_t framesWritten;
   double lastRcUpdate;
   double lastCapacityCheck;
   std::unique_ptr<NvEncRateControl> rc;
   FILE *dumpBitstream;
   FILE *dumpSource;
};

// Opens and configures the session for the screen size on the thread that holds the encoder's
// GL context current; null after the failure line (nothing of the session left).
template <class Api> nvenc::Handle NvEncRegionGetHandle(NvEncRegion<Api> &e);
// Sets the bit rates (and the VBV size the GPU allows) for a bandwidth in bytes per second.
template <class Api>
void NvEncRegionComputeRC(NvEncRegion<Api> &e, double bandwidth, nvenc::RcParams &rc);

extern template nvenc::Handle NvEncRegionGetHandle(NvEncRegion<nvenc::Api12> &);
extern template nvenc::Handle NvEncRegionGetHandle(NvEncRegion<nvenc::Api81> &);
extern template void NvEncRegionComputeRC(NvEncRegion<nvenc::Api12> &, double, nvenc::RcParams &);
extern template void NvEncRegionComputeRC(NvEncRegion<nvenc::Api81> &, double, nvenc::RcParams &);
