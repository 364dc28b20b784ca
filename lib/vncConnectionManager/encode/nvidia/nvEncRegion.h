// The NVIDIA region encoder (types 9 to 18) of one interface build: one NVENC session per screen,
// opened on the first frame on a GL context of the encoder's own that shares the capture's
// textures; each frame registers (or reuses) the capture texture in one of two input slots,
// maps it, encodes one picture synchronously and appends it as one rectangle covering the
// screen. Every NVENC, GL or capacity failure answers VNC_ERR_HW_ENCODE_FAILED, after which the
// framework encodes in software.
//
// Log lines start "VNCENCODE <id> RegEnc-NvEnc: ". The framework runs at most one encode of an
// encoder at a time; the library count is the build's (NvEncLibrary<Api>).

#pragma once

#include "nvEncodeApi12.h"
#include "nvEncodeApi81.h"
#include "vncRegionEncoder.h"

#include <cstdint>

// Average and maximum bit rate (bits per second) for a bandwidth in bytes per second at a target
// percentage: the floor of 64 kbit/s below 65,536 bit/s; NaN and negative bandwidths give the
// floor, huge ones a rate whose maximum still fits 32 bits.
struct NvEncBitRates {
   uint32_t average;
   uint32_t maximum;
};
NvEncBitRates NvEncComputeBitRates(double bandwidth, int32_t targetPct);

// A new encoder for codec 0 (H.264), 1 (HEVC) or 2 (AV1), or null after the step's message; it
// holds one library load until destroyed.
template <class Api>
VNCRegionEncoder *NvEncRegionCreate(const VNCRegionEncoderConfig *config, uint32_t codec);

extern template VNCRegionEncoder *NvEncRegionCreate<nvenc::Api12>(const VNCRegionEncoderConfig *,
                                                                  uint32_t);
extern template VNCRegionEncoder *NvEncRegionCreate<nvenc::Api81>(const VNCRegionEncoderConfig *,
                                                                  uint32_t);
