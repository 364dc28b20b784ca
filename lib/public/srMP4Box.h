/*
 * Writers of the MP4 boxes of one H.264 video track (ISO base media file format, every number
 * big-endian): the boxes of a regular file (ftyp, free, moov with its sample tables, the mdat
 * header) and of a fragmented one (moov with mvex, sidx, moof, mdat).
 *
 * Every add...Atom writer writes one box at *cursor, which must have room for it (the matching
 * get...Size tells how much), moves *cursor past the box when advance is true, and returns the
 * box's size. Container writers write their children too. A track without samples has empty
 * stss, stsc and stco tables (a chunk without samples is an error to readers), as the moov of a
 * fragmented file needs.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* What the boxes of a track say. Samples are all in one chunk at chunkOffset. */
typedef struct SrMP4Track {
   uint32_t width;
   uint32_t height;
   uint8_t profile; /* the three bytes after the SPS's header byte */
   uint8_t compatibility;
   uint8_t level;
   const uint8_t *sps; /* whole NAL units, header byte included */
   uint16_t spsLength;
   const uint8_t *pps;
   uint16_t ppsLength;
   uint32_t sampleCount;
   const uint32_t *sampleSizes;  /* sampleCount entries */
   const uint32_t *sampleDeltas; /* sampleCount entries, in timeScale units */
   uint32_t timeScale;
   uint32_t duration;     /* timeScale units */
   uint32_t creationTime; /* seconds since 1904-01-01 00:00 UTC */
   uint32_t modificationTime;
   uint32_t chunkOffset; /* file offset of the first sample */
} SrMP4Track;

/* One NAL unit inside a packet, as the media data holds it (a 4-byte length, then the bytes). */
typedef struct SrMP4Nal {
   uint32_t offset; /* of the NAL header byte in the packet */
   uint32_t size;
   bool parameterSet; /* SPS or PPS */
} SrMP4Nal;

#define SR_MP4_BOX_HEADER_BYTES 8
#define SR_MP4_FTYP_BYTES 24
#define SR_MP4_FREE_BYTES 59
#define SR_MP4_MOOF_BYTES 92
#define SR_MP4_SIDX_BYTES 44

VLK_EXPORT uint32_t getBoxHeaderSize(void);
/* Size and four-character type; *cursor always moves past them. */
VLK_EXPORT void addBoxHeaderInternal(uint8_t **cursor, uint32_t size, const char *type);
VLK_EXPORT uint32_t addBoxHeader(uint8_t **cursor, uint32_t size, const char *type,
                                 bool advance);
/* Size, type and the word of version (high 8 bits) and flags (low 24 bits). */
VLK_EXPORT uint32_t addFullBoxHeader(uint8_t **cursor, uint32_t size, const char *type,
                                     uint8_t version, uint32_t flags, bool advance);

/* ---- Boxes of both forms ---- */
VLK_EXPORT uint32_t getFtypSize(void);
VLK_EXPORT uint32_t addFtypAtom(uint8_t **cursor, bool advance);
VLK_EXPORT uint32_t getFreeSize(void);
VLK_EXPORT uint32_t addFreeAtom(uint8_t **cursor, bool advance);
VLK_EXPORT uint32_t addMvhdAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t addTkhdAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t addMdhdAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t addHdlrAtom(uint8_t **cursor, bool advance);
VLK_EXPORT uint32_t addVmhdAtom(uint8_t **cursor, bool advance);
VLK_EXPORT uint32_t addUrlAtom(uint8_t **cursor, bool advance);
VLK_EXPORT uint32_t addMP4DrefAtom(uint8_t **cursor, bool advance);
VLK_EXPORT uint32_t addMP4DinfAtom(uint8_t **cursor, bool advance);
VLK_EXPORT uint32_t getAvcCSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4AvcCAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t getAvc1Size(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4Avc1Atom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t getStsdSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4StsdAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
/* One entry per sample: count 1, its delta. */
VLK_EXPORT uint32_t getSttsSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4SttsAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
/* Sample 1 is the one sync sample listed. */
VLK_EXPORT uint32_t getStssSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4StssAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t getStscSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4StscAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t getStszSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4StszAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t getStcoSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4StcoAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t getStblSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4StblAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t getMinfSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4MinfAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t getMdiaSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4MdiaAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t getTrakSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4TrakAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);
VLK_EXPORT uint32_t addMP4IodsAtom(uint8_t **cursor, bool advance);

/* ---- The regular file: ftyp, free, moov (mvhd, iods, trak), then mdat ---- */
VLK_EXPORT uint32_t getRegMoovSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addRegMP4MoovAtom(uint8_t **cursor, const SrMP4Track *track, bool advance);

/* ---- The fragmented file: ftyp, free, moov (mvhd, mvex, trak), then per sample sidx, moof,
 * mdat ---- */
VLK_EXPORT uint32_t addMehdAtom(uint8_t **cursor, uint32_t fragmentDuration, bool advance);
VLK_EXPORT uint32_t addTrexAtom(uint8_t **cursor, bool advance);
VLK_EXPORT uint32_t addMvExAtom(uint8_t **cursor, uint32_t fragmentDuration, bool advance);
VLK_EXPORT uint32_t getMoovSize(const SrMP4Track *track);
VLK_EXPORT uint32_t addMP4MoovAtom(uint8_t **cursor, const SrMP4Track *track,
                                   uint32_t fragmentDuration, bool advance);
/* One reference to a moof and mdat of mdatBytes (its header included). */
VLK_EXPORT uint32_t addMP4SidxAtom(uint8_t **cursor, uint32_t timeScale,
                                   uint32_t earliestPresentationTime, uint32_t mdatBytes,
                                   uint32_t duration, bool startsWithSap, uint8_t sapType,
                                   bool advance);
VLK_EXPORT uint32_t addMP4MfhdAtom(uint8_t **cursor, uint32_t sequenceNumber, bool advance);
VLK_EXPORT uint32_t addMP4TfhdAtom(uint8_t **cursor, uint32_t trackId, bool advance);
VLK_EXPORT uint32_t addMP4TfdtAtom(uint8_t **cursor, uint32_t baseMediaDecodeTime,
                                   bool advance);
VLK_EXPORT uint32_t addMP4TrunAtom(uint8_t **cursor, uint32_t sampleSize, bool advance);
VLK_EXPORT uint32_t addMP4TrafAtom(uint8_t **cursor, uint32_t trackId,
                                   uint32_t baseMediaDecodeTime, uint32_t sampleSize,
                                   bool advance);
/* One fragment of one sample of sampleSize bytes, right before its mdat. */
VLK_EXPORT uint32_t addMoofAtom(uint8_t **cursor, uint32_t sequenceNumber,
                                uint32_t baseMediaDecodeTime, uint32_t sampleSize, bool advance);

/* ---- Media data ---- */
/* Bytes of the NAL units as media data (each 4 + size), parameter sets left out when skip. */
VLK_EXPORT uint32_t getMP4DataPayloadSize(const SrMP4Nal *nals, uint32_t count,
                                          bool skipParameterSets);
/* The same, with the 8-byte mdat header when withHeader. */
VLK_EXPORT uint32_t getMdatSize(const SrMP4Nal *nals, uint32_t count, bool skipParameterSets,
                                bool withHeader);
/* The media data of a packet's NAL units: per unit its size (4 bytes) and its bytes. */
VLK_EXPORT uint32_t addMdatAtomContent(uint8_t **cursor, const uint8_t *packet,
                                       const SrMP4Nal *nals, uint32_t count,
                                       bool skipParameterSets, bool advance);
/* An mdat box: header and content. */
VLK_EXPORT uint32_t addMdatAtom(uint8_t **cursor, const uint8_t *packet, const SrMP4Nal *nals,
                                uint32_t count, bool skipParameterSets, bool advance);
/* Bytes of one fragment of a sample (sidx, moof, mdat); with first, ftyp, free and the
 * fragmented moov too. */
VLK_EXPORT uint32_t getMP4PacketSize(const SrMP4Track *track, uint32_t mdatBytes, bool first);

VLK_EXTERN_C_END
