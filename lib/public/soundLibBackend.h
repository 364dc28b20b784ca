/*
 * What a SoundLib back end implements: the common heads of back ends and streams and their
 * operation tables. A back end's own record begins with a SoundLibBackend head and its streams'
 * records with a SoundLibStream head; SoundLib_Init* fill the heads, the SoundLib_* calls of
 * soundLib.h drive the operations.
 */
#pragma once

#include "soundLib.h"

VLK_EXTERN_C_BEGIN

/* Links of a circular doubly linked list; a list head links to itself when empty. */
typedef struct SoundLibLinks {
   struct SoundLibLinks *prev;
   struct SoundLibLinks *next;
} SoundLibLinks;

/* Capabilities record; no caller reads it. */
typedef struct SoundLibCapabilities {
   uint32_t eventDriven; /* 1: data moves through stream events */
   uint32_t reserved[3];
} SoundLibCapabilities;

typedef struct SoundLibBackendOps {
   uint32_t (*getApi)(SoundLibBackend *backend);
   void (*getCapabilities)(SoundLibBackend *backend, SoundLibCapabilities *caps);
   void (*getRange)(SoundLibBackend *backend, uint64_t *low, uint64_t *high);
   /* Releases memory that the back end handed out. */
   void (*free)(SoundLibBackend *backend, void *memory);
   /* A new stream whose head is filled by SoundLib_InitStream, or null. */
   SoundLibStream *(*createStream)(SoundLibBackend *backend, const SoundStreamParams *params,
                                   uint32_t bufferBytes, uint32_t extraSize,
                                   struct MXUserRecLock *callbackLock, void *userData);
   /* Releases the back end (its streams are already closed). */
   void (*close)(SoundLibBackend *backend);
} SoundLibBackendOps;

typedef struct SoundLibStreamOps {
   bool (*start)(SoundLibStream *stream);
   void (*pause)(SoundLibStream *stream);
   void (*stop)(SoundLibStream *stream);  /* let queued audio play out */
   void (*abort)(SoundLibStream *stream); /* discard queued audio */
   void (*close)(SoundLibStream *stream); /* free everything */
   /* Optional (null): queued bytes, false when unknown. */
   bool (*getQueueStatus)(SoundLibStream *stream, uint32_t *queuedBytes);
} SoundLibStreamOps;

struct SoundLibBackend {
   const SoundLibBackendOps *ops;
   SoundLibLinks streams; /* open streams, through SoundLibStream.links */
   char *name;            /* device name or file-name prefix, or null */
   uint32_t api;
};

struct SoundLibStream {
   const SoundLibStreamOps *ops;
   SoundLibBackend *backend;
   uint32_t state; /* SOUNDLIB_STATE_*; read with atomic loads off the owner's thread */
   SoundStreamParams params;
   SoundLibEventCb callback;
   void *userData;
   SoundLibLinks links;
   struct MXUserRecLock *callbackLock; /* or null */
};

/* Fills a back-end head: an empty stream list and a copy of name (may be null). */
VLK_EXPORT void SoundLib_InitBackend(SoundLibBackend *backend, const SoundLibBackendOps *ops,
                                     const char *name, uint32_t api);
/* Frees what SoundLib_InitBackend allocated. */
VLK_EXPORT void SoundLib_DestroyBackend(SoundLibBackend *backend);

/* Fills a stream head (state closed, no callback until SoundLib_Create*SoundStream sets it). */
VLK_EXPORT void SoundLib_InitStream(SoundLibStream *stream, const SoundLibStreamOps *ops,
                                    SoundLibBackend *backend, const SoundStreamParams *params,
                                    struct MXUserRecLock *callbackLock);

/* The stream's state, read atomically. */
VLK_EXPORT uint32_t SoundLib_GetStreamState(const SoundLibStream *stream);

/* Calls the stream's event callback, with its callback lock held when it has one. */
VLK_EXPORT void SoundLib_NotifyStream(SoundLibStream *stream, SoundLibEventKind kind, void *payload,
                                      size_t payloadSize);

/* Reports an error (kind 2, value 1) to the stream's owner. */
VLK_EXPORT void SoundLib_NotifyStreamError(SoundLibStream *stream);

VLK_EXTERN_C_END
