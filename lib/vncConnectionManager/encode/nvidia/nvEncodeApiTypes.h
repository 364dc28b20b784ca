// The parts of NVIDIA's video encoder interface (NVENC) that do not change between the interface
// versions the hardware encoders speak (12.0 and 8.1): GUIDs, status codes, enumeration values,
// capability numbers and the records whose layout both versions share. These are our own
// declarations of only what the encoders use; the values are those of NVIDIA's published
// interface, and every field not used here is reserved space of the same size.
//
// Version words: interface version = major | minor << 24; a structure's version word = interface
// version | structure version << 16 | 7 << 28, with bit 31 set for the "extended" structures.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nvenc {

// Mirrors the binary layout that the NVENC driver reads and writes, so the encoders can call it
// through a table of function pointers. Records are passed by address with a version word first,
// and a wrong size, order or padding would make the driver read the wrong bytes. A session is
// opened, configured from a preset and initialized; each picture then goes through registering,
// mapping, encoding and locking the output. The size assertions catch a changed length, but not
// two fields of equal size that have swapped places.
struct Guid {
   uint32_t data1;
   uint16_t data2;
   uint16_t data3;
   uint8_t data4[8];
};

// A bytewise comparison is valid because the record has no padding: 4 + 2 + 2 + 8 = 16 bytes.
inline bool operator==(const Guid &a, const Guid &b)
{
   return memcmp(&a, &b, sizeof a) == 0;
}

// The shift binds tighter than the or: 12.0 gives 0x0000000c and 8.1 gives 0x01000008.
constexpr uint32_t apiVersion(uint32_t major, uint32_t minor)
{
   return major | minor << 24;
}

// Example: interface 12.0, structure version 8, extended, gives 0xf008000c. The structure version
// has bits 16 to 23 to itself; a larger one would run into the minor version.
constexpr uint32_t structVersion(uint32_t api, uint32_t version, bool extended = false)
{
   return api | version << 16 | 0x7u << 28 | (extended ? 0x80000000u : 0u);
}

// Status codes (NVENCSTATUS).
using EncodeStatus = int32_t;
// The encoders test for this value alone to tell success from failure, so an unknown code still
// counts as an error.
constexpr EncodeStatus kSuccess = 0;
constexpr EncodeStatus kErrInvalidPtr = 6;
constexpr EncodeStatus kErrInvalidParam = 8;
constexpr EncodeStatus kErrInvalidCall = 9;
constexpr EncodeStatus kErrOutOfMemory = 10;
constexpr EncodeStatus kErrUnsupportedParam = 12;
constexpr EncodeStatus kErrInvalidVersion = 15;
constexpr EncodeStatus kErrGeneric = 20;

// Codecs, profiles and presets.
constexpr Guid kCodecH264 = {
    0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
constexpr Guid kCodecHEVC = {
    0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};
constexpr Guid kCodecAV1 = {
    0x0a352289, 0x0aa7, 0x4759, {0x86, 0x2d, 0x5d, 0x15, 0xcd, 0x16, 0xd2, 0x54}};
constexpr Guid kProfileH264Baseline = {
    0x0727bcaa, 0x78c4, 0x4c83, {0x8c, 0x2f, 0xef, 0x3d, 0xff, 0x26, 0x7c, 0x6a}};
constexpr Guid kProfileH264High444 = {
    0x7ac663cb, 0xa598, 0x4960, {0xb8, 0x44, 0x33, 0x9b, 0x26, 0x1a, 0x7d, 0x52}};
constexpr Guid kProfileHEVCMain = {
    0xb514c39a, 0xb55b, 0x40fa, {0x87, 0x8f, 0xf1, 0x25, 0x3b, 0x4d, 0xfd, 0xec}};
constexpr Guid kProfileHEVCMain10 = {
    0xfa4d2b6c, 0x3a5b, 0x411a, {0x80, 0x18, 0x0a, 0x3f, 0x5e, 0x3c, 0x9b, 0xe5}};
constexpr Guid kProfileHEVCFormatRangeExt = {
    0x51ec32b5, 0x1b4c, 0x453c, {0x9c, 0xbd, 0xb6, 0x16, 0xbd, 0x62, 0x13, 0x41}};
constexpr Guid kPresetP1 = {
    0xfc0a8d3e, 0x45f8, 0x4cf8, {0x80, 0xc7, 0x29, 0x88, 0x71, 0x59, 0x0e, 0xbf}};
constexpr Guid kPresetP2 = {
    0xf581cfb8, 0x88d6, 0x4381, {0x93, 0xf0, 0xdf, 0x13, 0xf9, 0xc2, 0x7d, 0xab}};
constexpr Guid kPresetLowLatencyHP = {
    0x67082a44, 0x4bad, 0x48fa, {0x98, 0xea, 0x93, 0x05, 0x6d, 0x15, 0x0a, 0x58}};
constexpr Guid kPresetLowLatencyDefault = {
    0x49df21c5, 0x6dfa, 0x4feb, {0x97, 0x87, 0x6a, 0xcc, 0x9e, 0xff, 0xb7, 0x26}};

// Capabilities (NV_ENC_CAPS) the encoders read by number; kCapsNames names 0 to kCapsCount - 1.
constexpr uint32_t kCapsWidthMax = 16;
constexpr uint32_t kCapsHeightMax = 17;
constexpr uint32_t kCapsCustomVBV = 26;
constexpr uint32_t kCapsYUV444 = 33;
constexpr uint32_t kCapsTenBit = 39;
// Sizes the name table as well, so a new capability number needs its name added at the same index.
constexpr uint32_t kCapsCount = 51;
extern const char *const kCapsNames[kCapsCount];

// Enumeration values.
constexpr uint32_t kDeviceTypeOpenGL = 2;
constexpr uint32_t kResourceTypeOpenGLTexture = 3;
constexpr uint32_t kBufferFormatABGR = 0x10000000;
constexpr uint32_t kBufferUsageInputImage = 0;
constexpr uint32_t kPicStructFrame = 1;
constexpr uint32_t kRcConstQP = 0;
constexpr uint32_t kRcVBR = 1;
// The highest mode the session's rate-control key can select, as the key is clamped to 2.
constexpr uint32_t kRcCBR = 2;
constexpr uint32_t kQpMapDisabled = 0;
// The picture's QP map holds signed offsets to the QP that rate control chose, not absolute
// values.
constexpr uint32_t kQpMapDelta = 2;
constexpr uint32_t kTuningHighQuality = 1;
constexpr uint32_t kTuningLowLatency = 2;
constexpr uint32_t kTuningUltraLowLatency = 3;
constexpr uint32_t kTuningLossless = 4;
constexpr uint32_t kMultiPassDisabled = 0;
constexpr uint32_t kMultiPassFull = 2;
// Also the upper limit the session applies to its H.264 entropy coding key.
constexpr uint32_t kEntropyCavlc = 2;
constexpr uint32_t kSliceModeCount = 3;
// All bits set stands for no periodic IDR pictures; the session uses it when the IDR interval is
// 0.
constexpr uint32_t kInfiniteGop = 0xffffffff;
constexpr uint32_t kVideoFormatUnspecified = 5;

// One value per picture kind; the session's limits put the same number in all three.
struct Qp {
   uint32_t interP;
   uint32_t interB;
   uint32_t intra;
};

// The texture record of an OpenGL resource: texture name and target.
struct InputResourceOpenGLTex {
   // The texture is given by its GL name, which means something just in contexts that share
   // textures with the one that created it.
   uint32_t texture;
   uint32_t target;
};

// Video usability information of H.264 and HEVC.
struct VuiParameters {
   uint32_t overscanInfoPresentFlag;
   uint32_t overscanInfo;
   // Gates the format and range fields, while colourDescriptionPresentFlag gates the three colour
   // values; a value whose flag is 0 is not signalled to the decoder.
   uint32_t videoSignalTypePresentFlag;
   uint32_t videoFormat;
   uint32_t videoFullRangeFlag;
   uint32_t colourDescriptionPresentFlag;
   uint32_t colourPrimaries;
   uint32_t transferCharacteristics;
   uint32_t colourMatrix;
   uint32_t chromaSampleLocation[3];
   uint32_t bitstreamRestrictionFlag;
   // Brings the record to 28 words (112 bytes), which the sizes of the H.264 and HEVC settings
   // count on.
   uint32_t reserved[15];
};

// The rate-control record of both versions; fields the 8.1 interface lacks are reserved there
// and stay zero.
struct RcParams {
   uint32_t version;
   uint32_t rateControlMode;
   Qp constQP;
   uint32_t averageBitRate;
   uint32_t maxBitRate;
   uint32_t vbvBufferSize;
   uint32_t vbvInitialDelay;
   // The flags from here to reservedBits fill exactly one 32-bit word: twelve single bits, four of
   // strength and sixteen reserved. A new flag must take its bit from a reserved field.
   uint32_t enableMinQP : 1;
   uint32_t enableMaxQP : 1;
   uint32_t enableInitialRCQP : 1;
   uint32_t enableAQ : 1;
   uint32_t reservedBit1 : 1;
   uint32_t enableLookahead : 1;
   uint32_t disableIadapt : 1;
   uint32_t disableBadapt : 1;
   uint32_t enableTemporalAQ : 1;
   uint32_t zeroReorderDelay : 1;
   uint32_t enableNonRefP : 1;
   uint32_t strictGOPTarget : 1;
   uint32_t aqStrength : 4;
   uint32_t reservedBits : 16;
   Qp minQP;
   Qp maxQP;
   Qp initialRCQP;
   uint8_t reserved1[16];
   // One byte plus three reserved ones make a full word, which keeps qpMapMode at offset 96.
   uint8_t lowDelayKeyFrameScale; // 12.0 only
   uint8_t reserved2[3];
   uint32_t qpMapMode;
   uint32_t multiPass; // 12.0 only
   uint32_t reserved3[6];
};
static_assert(sizeof(RcParams) == 128, "rate-control record");

// Asks for one capability per call, by number; the answer comes back through the separate int
// pointer of nvEncGetEncodeCaps.
struct CapsParam {
   uint32_t version;
   uint32_t capsToQuery;
   uint32_t reserved[62];
};

struct OpenEncodeSessionExParams {
   uint32_t version;
   uint32_t deviceType;
   void *device;
   void *reserved;
   // The plain interface word, unlike the version field, which holds the structure's version word.
   uint32_t apiVersion;
   uint32_t reserved1[253];
   void *reserved2[64];
};

// The caller sets the version and the driver returns the buffer in bitstreamBuffer; that pointer
// is a handle for later calls, not memory to read.
struct CreateBitstreamBuffer {
   uint32_t version;
   uint32_t size;
   uint32_t memoryHeap;
   uint32_t reserved;
   void *bitstreamBuffer;
   void *bitstreamBufferPtr;
   uint32_t reserved1[58];
   void *reserved2[64];
};

// Takes the handle from registration in registeredResource and returns mappedResource, which
// serves as the picture's input buffer and is what the unmap call expects. A resource must be
// unmapped before it is unregistered.
struct MapInputResource {
   uint32_t version;
   uint32_t subResourceIndex;
   void *inputResource;
   void *registeredResource;
   void *mappedResource;
   uint32_t mappedBufferFmt;
   uint32_t reserved1[251];
   void *reserved2[63];
};

// The driver fills registeredResource; that handle is needed for mapping and for unregistering, so
// it has to be kept as long as the registration lasts.
struct RegisterResource {
   uint32_t version;
   uint32_t resourceType;
   uint32_t width;
   uint32_t height;
   uint32_t pitch;
   uint32_t subResourceIndex;
   void *resourceToRegister;
   void *registeredResource;
   uint32_t bufferFormat;
   uint32_t bufferUsage;
   uint8_t reserved1[1488];
};

struct LockBitstream {
   uint32_t version;
   // Left at 0, the lock call waits until the picture is finished, which suits synchronous
   // encoding.
   uint32_t doNotWait : 1;
   uint32_t reservedBits : 31;
   void *outputBitstream;
   uint32_t *sliceOffsets;
   uint32_t frameIdx;
   uint32_t hwEncodeStatus;
   uint32_t numSlices;
   uint32_t bitstreamSizeInBytes;
   uint64_t outputTimeStamp;
   uint64_t outputDuration;
   // Points at driver memory holding bitstreamSizeInBytes bytes, valid until the buffer is
   // unlocked, so the data must be copied out before that.
   void *bitstreamBufferPtr;
   uint32_t pictureType;
   uint32_t pictureStruct;
   uint32_t frameAvgQP;
   uint32_t frameSatd;
   uint8_t reserved[1464];
};

// H.264 codec settings; singleSliceIntraRefresh is a reserved bit of the 8.1 interface.
struct ConfigH264 {
   // Groups flags the encoders do not set by name; they keep the preset's values, since the
   // session copies the whole preset configuration. All the bit fields here add up to 32.
   uint32_t bits0 : 11; // temporal SVC .. intra refresh
   uint32_t enableConstrainedEncoding : 1;
   uint32_t bits12 : 2;
   uint32_t enableLTR : 1;
   uint32_t bits15 : 1;
   uint32_t useConstrainedIntraPred : 1;
   uint32_t bits17 : 3;
   uint32_t singleSliceIntraRefresh : 1;
   uint32_t reservedBits : 11;
   uint32_t level;
   uint32_t idrPeriod;
   uint32_t separateColourPlaneFlag;
   uint32_t disableDeblockingFilterIDC;
   uint32_t numTemporalLayers;
   uint32_t spsId;
   uint32_t ppsId;
   uint32_t adaptiveTransformMode;
   uint32_t fmoMode;
   uint32_t bdirectMode;
   uint32_t entropyCodingMode;
   uint32_t stereoMode;
   uint32_t intraRefreshPeriod;
   uint32_t intraRefreshCnt;
   uint32_t maxNumRefFrames;
   uint32_t sliceMode;
   // Its meaning depends on sliceMode: with kSliceModeCount it is the number of slices in a
   // picture.
   uint32_t sliceModeData;
   VuiParameters h264VUIParameters;
   uint32_t ltrNumFrames;
   uint32_t ltrTrustMode;
   uint32_t chromaFormatIDC;
   // Together with the pointers below this pads the record to 1,792 bytes, the size of the codec
   // union.
   uint32_t reserved1[271];
   void *reserved2[64];
};
static_assert(sizeof(ConfigH264) == 1792, "H.264 settings");

// HEVC codec settings; enableConstrainedEncoding is a reserved bit of the 8.1 interface.
struct ConfigHEVC {
   uint32_t level;
   uint32_t tier;
   uint32_t minCUSize;
   uint32_t maxCUSize;
   uint32_t useConstrainedIntraPred : 1;
   uint32_t disableDeblockAcrossSliceBoundary : 1;
   uint32_t bits2 : 3;
   uint32_t enableLTR : 1;
   uint32_t bits6 : 2;
   uint32_t enableIntraRefresh : 1;
   // Two bits wide, enough for the 1 (4:2:0) and 3 (4:4:4) the session stores.
   uint32_t chromaFormatIDC : 2;
   // Holds the sample depth less eight, so 10-bit video is stored as 2.
   uint32_t pixelBitDepthMinus8 : 3;
   uint32_t bits14 : 1;
   uint32_t enableConstrainedEncoding : 1;
   uint32_t reservedBits : 16;
   uint32_t idrPeriod;
   uint32_t intraRefreshPeriod;
   uint32_t intraRefreshCnt;
   uint32_t maxNumRefFramesInDPB;
   uint32_t ltrNumFrames;
   uint32_t vpsId;
   uint32_t spsId;
   uint32_t ppsId;
   uint32_t sliceMode;
   uint32_t sliceModeData;
   uint32_t maxTemporalLayersMinus1;
   VuiParameters hevcVUIParameters;
   uint32_t reserved1[218];
   void *reserved2[64];
};
static_assert(sizeof(ConfigHEVC) == 1560, "HEVC settings");

// AV1 codec settings (12.0 only).
struct ConfigAV1 {
   uint32_t level;
   uint32_t tier;
   uint32_t minPartSize;
   uint32_t maxPartSize;
   uint32_t outputAnnexBFormat : 1;
   uint32_t bits1 : 2;
   uint32_t enableFrameIdNumbers : 1;
   uint32_t bits4 : 3;
   uint32_t chromaFormatIDC : 2;
   uint32_t bits9 : 6;
   uint32_t pixelBitDepthMinus8 : 3;
   uint32_t reservedBits : 14;
   uint32_t idrPeriod;
   uint32_t intraRefreshPeriod;
   uint32_t intraRefreshCnt;
   uint32_t maxNumRefFramesInDPB;
   uint32_t numTileColumns;
   uint32_t numTileRows;
   // The two pointers need 8-byte alignment, so the compiler adds four bytes of padding before
   // them.
   uint32_t *tileWidths;
   uint32_t *tileHeights;
   uint32_t maxTemporalLayersMinus1;
   // The colour description sits directly in this record, as AV1 has no VUI structure to hold it.
   uint32_t colorPrimaries;
   uint32_t transferCharacteristics;
   uint32_t matrixCoefficients;
   uint32_t colorRange;
   uint32_t chromaSamplePosition;
   uint32_t reserved1[239];
   void *reserved2[62];
};
// An upper bound is enough here: the record has to fit in the codec union, whose size is set by
// its other members.
static_assert(sizeof(ConfigAV1) <= 1792, "AV1 settings");

// Settings of different codecs share the same bytes, so the session's codec decides which member
// is meaningful. The reserved member is 448 words, 1,792 bytes, which keeps the size equal for
// each codec.
union CodecConfig {
   ConfigH264 h264Config;
   ConfigHEVC hevcConfig;
   ConfigAV1 av1Config;
   uint32_t reserved[448];
};

// The encode configuration.
struct Config {
   uint32_t version;
   // A codec's profile must belong to the encodeGUID given at initialization.
   Guid profileGUID;
   uint32_t gopLength;
   int32_t frameIntervalP;
   uint32_t monoChromeEncoding;
   uint32_t frameFieldMode;
   uint32_t mvPrecision;
   RcParams rcParams;
   CodecConfig encodeCodecConfig;
   uint32_t reserved[278];
   void *reserved2[64];
};
// Adds up as 40 bytes of header fields, 128 of rate control, 1,792 of codec settings and 1,624
// reserved.
static_assert(sizeof(Config) == 3584, "encode configuration");

// Needs two version words before the fetch, its own and that of presetCfg; the driver then fills
// presetCfg, which the session copies as its starting point.
struct PresetConfig {
   uint32_t version;
   Config presetCfg;
   uint32_t reserved1[255];
   void *reserved2[64];
};

// Initialization parameters; tuningInfo is reserved space of the 8.1 interface.
struct InitializeParams {
   uint32_t version;
   Guid encodeGUID;
   Guid presetGUID;
   uint32_t encodeWidth;
   uint32_t encodeHeight;
   uint32_t darWidth;
   uint32_t darHeight;
   uint32_t frameRateNum;
   uint32_t frameRateDen;
   uint32_t enableEncodeAsync;
   uint32_t enablePTD;
   uint32_t reservedBits;
   uint32_t privDataSize;
   void *privData;
   // Held by address, not by value: the configuration must stay alive and in place for the calls
   // that read it.
   Config *encodeConfig;
   uint32_t maxEncodeWidth;
   uint32_t maxEncodeHeight;
   uint32_t maxMEHintCountsPerBlock[8];
   // Stays zero in an 8.1 session, where the driver expects reserved space to be zero.
   uint32_t tuningInfo;
   uint32_t bufferFormat;
   uint32_t reserved[287];
   void *reserved2[64];
};
static_assert(sizeof(InitializeParams) == 1808, "initialization parameters");

// Holds a full copy of the initialization parameters with their own version word. Copying them
// copies the encodeConfig pointer too, so both copies refer to the same configuration.
struct ReconfigureParams {
   uint32_t version;
   InitializeParams reInitEncodeParams;
   uint32_t resetEncoder : 1;
   uint32_t forceIDR : 1;
   uint32_t reservedBits : 30;
};

// Picture parameters.
struct PicParams {
   uint32_t version;
   uint32_t inputWidth;
   uint32_t inputHeight;
   uint32_t inputPitch;
   // Carries per-picture requests as flag bits, so several can be combined.
   uint32_t encodePicFlags;
   uint32_t frameIdx;
   uint64_t inputTimeStamp;
   uint64_t inputDuration;
   void *inputBuffer;
   void *outputBitstream;
   void *completionEvent;
   uint32_t bufferFmt;
   uint32_t pictureStruct;
   uint32_t pictureType;
   uint32_t padding;
   // Codec-specific picture settings, kept here as raw bytes of the right size.
   uint8_t codecPicParams[1536];
   uint8_t meHints[80];
   // One signed byte per block, read when the rate control's map mode is set; qpDeltaMapSize gives
   // its length in bytes.
   int8_t *qpDeltaMap;
   uint32_t qpDeltaMapSize;
   uint8_t reserved[1636];
};
// Checks the map pointer's position on its own, because the total size would not reveal a shift
// made up for by the reserved bytes.
static_assert(offsetof(PicParams, qpDeltaMap) == 1696, "picture parameters");
static_assert(sizeof(PicParams) == 3344, "picture parameters");

using Handle = void *;
using FnGetEncodeCaps = EncodeStatus (*)(Handle, Guid, CapsParam *, int *);
using FnGetEncodePresetCount = EncodeStatus (*)(Handle, Guid, uint32_t *);
using FnGetEncodePresetConfig = EncodeStatus (*)(Handle, Guid, Guid, PresetConfig *);
using FnGetEncodePresetConfigEx = EncodeStatus (*)(Handle, Guid, Guid, uint32_t, PresetConfig *);
using FnInitializeEncoder = EncodeStatus (*)(Handle, InitializeParams *);
using FnCreateBitstreamBuffer = EncodeStatus (*)(Handle, CreateBitstreamBuffer *);
using FnDestroyBitstreamBuffer = EncodeStatus (*)(Handle, void *);
using FnEncodePicture = EncodeStatus (*)(Handle, PicParams *);
using FnLockBitstream = EncodeStatus (*)(Handle, LockBitstream *);
using FnUnlockBitstream = EncodeStatus (*)(Handle, void *);
using FnMapInputResource = EncodeStatus (*)(Handle, MapInputResource *);
using FnUnmapInputResource = EncodeStatus (*)(Handle, void *);
using FnDestroyEncoder = EncodeStatus (*)(Handle);
using FnOpenEncodeSessionEx = EncodeStatus (*)(OpenEncodeSessionExParams *, Handle *);
using FnRegisterResource = EncodeStatus (*)(Handle, RegisterResource *);
using FnUnregisterResource = EncodeStatus (*)(Handle, void *);
using FnReconfigureEncoder = EncodeStatus (*)(Handle, ReconfigureParams *);

// The function list NvEncodeAPICreateInstance fills; the slots the encoders do not call are
// kept as untyped pointers. nvEncGetEncodePresetConfigEx exists from interface 10 on.
struct FunctionList {
   // Has to be set before NvEncodeAPICreateInstance is called, which rejects a version it does not
   // know.
   uint32_t version;
   uint32_t reserved;
   // Each pointer's position selects the driver function, and the numbers in the slot names are
   // those positions. Slots 0 to 6 are here, so nvEncGetEncodeCaps is number 7; adding or dropping
   // one would shift all later calls to the wrong functions.
   void *slots0[7];
   FnGetEncodeCaps nvEncGetEncodeCaps;
   FnGetEncodePresetCount nvEncGetEncodePresetCount;
   void *slot9;
   FnGetEncodePresetConfig nvEncGetEncodePresetConfig;
   FnInitializeEncoder nvEncInitializeEncoder;
   void *slots12[2];
   FnCreateBitstreamBuffer nvEncCreateBitstreamBuffer;
   FnDestroyBitstreamBuffer nvEncDestroyBitstreamBuffer;
   FnEncodePicture nvEncEncodePicture;
   FnLockBitstream nvEncLockBitstream;
   FnUnlockBitstream nvEncUnlockBitstream;
   void *slots19[6];
   FnMapInputResource nvEncMapInputResource;
   FnUnmapInputResource nvEncUnmapInputResource;
   FnDestroyEncoder nvEncDestroyEncoder;
   void *slot28;
   FnOpenEncodeSessionEx nvEncOpenEncodeSessionEx;
   FnRegisterResource nvEncRegisterResource;
   FnUnregisterResource nvEncUnregisterResource;
   FnReconfigureEncoder nvEncReconfigureEncoder;
   void *slots33[6];
   // Position 39, at byte 8 + 39 x 8 = 320. The session calls it just in builds whose kLegacy is
   // false.
   FnGetEncodePresetConfigEx nvEncGetEncodePresetConfigEx;
   void *slots40[278];
};
// 8 bytes of header and 318 pointers of 8 bytes, which assumes a 64-bit build.
static_assert(sizeof(FunctionList) == 2552, "function list");

using FnCreateInstance = EncodeStatus (*)(FunctionList *);

} // namespace nvenc
