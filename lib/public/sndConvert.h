/*
 * SndConvert: routines on interleaved little-endian PCM buffers: width conversion to 16 bits,
 * mono/stereo conversion, IMA ADPCM coding, dither and volume scaling with per-channel factors.
 * 8-bit samples are unsigned with 128 as zero, 16- and 32-bit samples signed. Byte counts need
 * not be multiples of the sample or frame size: only whole samples (frames for the stereo
 * routines) are converted. Every routine but dither is stateless; a dither state belongs to one
 * stream, so threads share nothing. Log lines carry the prefix "SNDCONVERT: ".
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Per-channel IMA ADPCM state. */
typedef struct SndConvertADPCMState {
   int16_t predictor;
   uint8_t stepIndex; /* 0 to 88 */
} SndConvertADPCMState;

/* Per-stream dither state: the generator and the previous pair of its numbers. */
typedef struct SndConvertDither {
   int32_t seed;
   int32_t previous[2];
} SndConvertDither;

/* Each of count samples: (in - 128) << 8. */
VLK_EXPORT void SndConvert_8BitTo16Bit(int16_t *out, const uint8_t *in, uint32_t count);

/* Each of count samples: its upper 16 bits (the lower ones are dropped, not rounded). */
VLK_EXPORT void SndConvert_32BitTo16Bit(int16_t *out, const int32_t *in, uint32_t count);

/* Each 16-bit sample of inBytes written to both channels of out (2 * inBytes). */
VLK_EXPORT void SndConvert_MonoToStereo(int16_t *out, const int16_t *in, uint32_t inBytes);

/* Each 16-bit stereo frame of inBytes becomes (left + right) / 2, rounded towards zero. */
VLK_EXPORT void SndConvert_StereoToMono(int16_t *out, const int16_t *in, uint32_t inBytes);

/*
 * IMA ADPCM encoding of samples 16-bit samples, taken every stride samples of in, into 4-bit
 * codes, two per byte, the first in the low nibble: (samples + 1) / 2 bytes of out. state holds
 * the final predictor and step index.
 */
VLK_EXPORT void SndConvert_PCMToADPCM(uint8_t *out, const int16_t *in, uint32_t stride,
                                      uint32_t samples, SndConvertADPCMState *state);

/* IMA ADPCM decoding of bytes bytes (two codes each) into every stride-th sample of out. */
VLK_EXPORT void SndConvert_ADPCMToPCM(int16_t *out, const uint8_t *in, uint32_t stride,
                                      uint32_t bytes, SndConvertADPCMState *state);

/* Alternates 4-byte blocks of two mono ADPCM streams of bytes bytes each into 2 * bytes of out. */
VLK_EXPORT void SndConvert_InterleaveADPCM(uint8_t *out, const uint8_t *left, const uint8_t *right,
                                           uint32_t bytes);

/* A dither state whose generator starts from seed. */
VLK_EXPORT void SndConvert_DitherInit(SndConvertDither *dither, uint32_t seed);

/*
 * Adds dither to count samples, every stride-th, saturating: the wrapped 32-bit sum
 * 6 new1 + 8 new2 - 6 prev1 - 8 prev2 of the generator's new and previous pairs of numbers,
 * divided by 2^31 - 1. The sum is even, so the dither is 0 and, for a sum of -2^31, -1.
 */
VLK_EXPORT void SndConvert_Dither16Bit(SndConvertDither *dither, int16_t *samples, uint32_t stride,
                                       uint32_t count);

/* 10^(volume / 65536 / 20): volume in 1/65536 dB (negative attenuates). */
VLK_EXPORT double SndConvert_VolumeToScaleFactorUnclamped(int32_t volume);
/* The same, at most 1. */
VLK_EXPORT double SndConvert_VolumeToScaleFactor(int32_t volume);

/*
 * Scales bytes of samples of format (bit width 8, 16 or 32) from in to out, sample k by
 * factors[k % channels] (channels factors; negative ones count as 0, those of 1 or more as 1).
 * Factors all within 1e-8 of 1 copy the input, all within 1e-8 of 0 or mute give silence.
 * Results are rounded half up (0.5 added, then floored). Bytes of a trailing partial sample are
 * copied. out may be in itself; otherwise the two do not overlap. False (logged, nothing
 * written) for another format or no channels.
 */
VLK_EXPORT bool SndConvert_ScaleData(void *out, const void *in, uint32_t bytes, uint32_t channels,
                                     uint32_t format, const double *factors, bool mute);

/* SndConvert_ScaleData whose factors may amplify; results saturate to the format's range. */
VLK_EXPORT bool SndConvert_ScaleDataAllowAmplification(void *out, const void *in, uint32_t bytes,
                                                       uint32_t channels, uint32_t format,
                                                       const double *factors, bool mute);

/*
 * SndConvert_ScaleData with channel i's factor 1 / 10^(attenuations[i] / 20), or 0 when
 * channelMutes[i] is set. False (logged) for more than 8 channels.
 */
VLK_EXPORT bool SndConvert_AttenuateDB(void *out, const void *in, uint32_t bytes, uint32_t format,
                                       uint32_t channels, const double *attenuations,
                                       const bool *channelMutes, bool mute);

VLK_EXTERN_C_END
