/*
 * The Klc interface table for channel plug-ins and proxies, and the plug-in entry points.
 * The table is a binary interface between the library and separately built plug-ins: its layout
 * is fixed to the byte (a 16-byte head, then one pointer per function) and pinned by
 * static_assert in the library. The caller allocates the table and sets size; KLCLIB_GetIntf
 * writes the granted version and the members of every version up to the one requested.
 */
#pragma once

#include "klclib.h"

VLK_EXTERN_C_BEGIN

struct KlcIntf;

typedef struct KlcIntfVersion {
   uint16_t major;
   uint16_t minor;
} KlcIntfVersion;

/* The plug-in's own CreateListener entries, bound to its plug-in id. */
typedef KlcStatus (*KlcIntfCreateListenerV11Fn)(int32_t sessionId, const char *name,
                                                const KlcListenerEventsV11 *events,
                                                void *clientData, KlcListenerHandle *listener);
typedef KlcStatus (*KlcIntfCreateListenerFn)(int32_t sessionId, const char *name,
                                             const KlcListenerEvents *events, void *clientData,
                                             KlcListenerHandle *listener);
typedef KlcStatus (*KlcIntfCreateListenerExFn)(const uint32_t *klcSessionId, const char *name,
                                               const KlcListenerEvents *events, void *clientData,
                                               KlcListenerHandle *listener);
/* A plug-in's interface accessor: KLCLIB_GetIntf bound to its plug-in id. */
typedef KlcStatus (*KlcGetIntfFn)(const KlcIntfVersion *version, struct KlcIntf *table);

typedef KlcStatus (*KlcOpenChannelFn)(KlcListenerHandle, const char *, KlcSessionHandle,
                                      const KlcChannelEvents *, uint32_t, uint32_t, uint32_t,
                                      const void *, uint32_t, void *, uint32_t *);

typedef struct KlcIntf {
   uint64_t size;         /*   0: set by the caller */
   uint16_t versionMajor; /*   8: the version granted */
   uint16_t versionMinor; /*  10 */
   uint32_t reserved;     /*  12 */
   union {                /*  16: the V11 form before 1.2, the full form from 1.2 */
      KlcIntfCreateListenerV11Fn v11;
      KlcIntfCreateListenerFn full;
   } CreateListener;
   KlcStatus (*ActivateListener)(KlcListenerHandle);                /*  24 */
   KlcStatus (*CloseListener)(KlcListenerHandle);                   /*  32 */
   KlcStatus (*AddRefListener)(KlcListenerHandle);                  /*  40 */
   KlcStatus (*ReleaseListener)(KlcListenerHandle);                 /*  48 */
   KlcStatus (*GetListenerSessionId)(KlcListenerHandle, int32_t *); /*  56 */
   KlcOpenChannelFn OpenChannel; /* 64: V12 before 1.3, the full form from 1.3 */
   KlcStatus (*AcceptChannel)(KlcOpenChan *, uint32_t, const KlcChannelEvents *, const void *,
                              uint32_t, void *, uint32_t *);                    /*  72 */
   KlcStatus (*RejectChannel)(KlcOpenChan *, uint32_t, const void *, uint32_t); /*  80 */
   KlcStatus (*ResumeChannel)(KlcChannelHandle, const void *, uint32_t);        /*  88 */
   KlcStatus (*CloseChannel)(KlcChannelHandle, uint32_t);                       /*  96 */
   KlcStatus (*AddRefChannel)(KlcChannelHandle);                                /* 104 */
   KlcStatus (*ReleaseChannel)(KlcChannelHandle);                               /* 112 */
   KlcStatus (*GetChannelId)(KlcChannelHandle, uint32_t *);                     /* 120 */
   KlcStatus (*GetChannelName)(KlcChannelHandle, char **, uint32_t *);          /* 128 */
   KlcStatus (*GetChannelSessionId)(KlcChannelHandle, int32_t *);               /* 136 */
   KlcStatus (*Send)(KlcChannelHandle, uint32_t, uint32_t, const void *, uint32_t, void *,
                     uint32_t *);                                  /* 144 */
   KlcStatus (*RecvComplete)(KlcChannelHandle, void *);            /* 152 */
   KlcStatus (*GetConnectSessionId)(KlcSessionHandle, uint32_t *); /* 160 */
   /* 1.1 */
   KlcStatus (*GetChannelPriority)(KlcChannelHandle, uint32_t *); /* 168 */
   /* 1.2 */
   KlcStatus (*GetCurrentProcessSessionId)(uint32_t *);                                  /* 176 */
   KlcStatus (*GetInfo)(uint32_t, uint32_t, const void *, uint32_t, void *, uint32_t *); /* 184 */
   /* 1.3 */
   KlcStatus (*RecvBuffer)(KlcChannelHandle, void *, uint32_t, uint32_t); /* 192 */
   KlcStatus (*CancelRecvBuffer)(KlcChannelHandle);                       /* 200 */
   /* 1.4 */
   KlcStatus (*SetFeatureName)(void *, KlcChannelHandle, const char *); /* 208 */
   /* 1.5 */
   KlcIntfCreateListenerExFn CreateListenerEx;                 /* 216 */
   int32_t (*GetPlatformIdFromKlcSessionId)(const uint32_t *); /* 224 */
   /* 2.0 */
   KlcStatus (*OpenMsgChannel)(KlcSessionHandle, const char *, void *, void **);           /* 232 */
   KlcStatus (*CloseMsgChannel)(void *);                                                   /* 240 */
   KlcStatus (*SendMsgChannel)(void *, const void *, uint32_t);                            /* 248 */
   KlcStatus (*GetMsgChannelInfo)(void *, void *, uint32_t *);                             /* 256 */
   int32_t (*CompareSerializedIdToKlcSessionId)(const void *, uint32_t, const uint32_t *); /* 264 */
} KlcIntf;

/* Smallest table of each version, in bytes. */
#define KLC_INTF_SIZE_V1_0 168u
#define KLC_INTF_SIZE_V1_1 176u
#define KLC_INTF_SIZE_V1_2 192u
#define KLC_INTF_SIZE_V1_3 208u
#define KLC_INTF_SIZE_V1_4 216u
#define KLC_INTF_SIZE_V1_5 232u
#define KLC_INTF_SIZE_V2_0 272u

/*
 * Fills table for pluginId (0 the host, 1-31 plug-ins) up to version (1.0-1.5 or 2.0): 3 for a
 * null argument, a size below 168, an unsupported version, or a size too small for a version on
 * the way (the members of the versions before it stay written).
 */
VLK_EXPORT KlcStatus KLCLIB_GetIntf(uint32_t pluginId, const KlcIntfVersion *version,
                                    KlcIntf *table);

/*
 * Entry points a channel plug-in exports. KLC_Start runs on a thread of its own with the
 * version record {2, 0}, the plug-in's interface accessor (null in test loading), a reserved
 * null and the address of the plug-in's context slot; 0 is success. KLC_Stop receives null and
 * the context value at shutdown, after the start thread ended.
 */
typedef uint32_t (*KlcPluginStartFn)(const KlcIntfVersion *version, KlcGetIntfFn getIntf,
                                     void *reserved, void **context);
typedef void (*KlcPluginStopFn)(void *reserved, void *context);

/* Plug-in ids: 1 after a reset; GetNext hands out 1..31 then -1; GetMax is the next id. */
VLK_EXPORT void KLCLIB_ResetPluginId(void);
VLK_EXPORT int32_t KLCLIB_GetNextPluginId(void);
VLK_EXPORT int32_t KLCLIB_GetMaxPluginId(void);
/* The entries bound to plug-in id (null above 31). */
VLK_EXPORT KlcGetIntfFn KLCLIB_GetIntfForPlugin(uint32_t pluginId);
VLK_EXPORT KlcIntfCreateListenerFn KLCLIB_CreateListenerForPlugin(uint32_t pluginId);
VLK_EXPORT KlcIntfCreateListenerV11Fn KLCLIB_CreateListenerV11ForPlugin(uint32_t pluginId);
VLK_EXPORT KlcIntfCreateListenerExFn KLCLIB_CreateListenerExForPlugin(uint32_t pluginId);

VLK_EXTERN_C_END
