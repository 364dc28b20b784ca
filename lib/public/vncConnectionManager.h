/*
 * VNCConnectionManager: the display server's interface with its host program. The host runs the
 * runtime poll loop, starts the manager with three configuration blocks, creates one connection
 * per client (at most 40), hands each a transport (a Klc session of a Flarn connection, or a
 * connected AsyncSocket), and learns what happens through host events delivered on its poll
 * thread. Every call is made from that poll thread.
 *
 * Layouts: the three blocks and the event record are exchanged with the host in host byte order;
 * their field offsets are part of the interface (fixed by static assertions in the sources).
 *
 * Results: unknown connection ids answer false, 0 or null and change nothing. Host mistakes stop
 * the process (a duplicate vAuth, more than 16 first-connect screens, a transport for an unknown
 * connection, a different reconnect token for a connection, an invalid kind or optimizer level).
 */
#pragma once

#include "asyncsocket.h"
#include "userlock.h"
#include "vlkBase.h"

#include <stdbool.h>
#include <stdint.h>

VLK_EXTERN_C_BEGIN

#define VNC_CMGR_MAX_CONNECTIONS 40
#define VNC_CMGR_MAX_SCREENS 16
#define VNC_CMGR_MAX_AUDIO_OUTPUTS 8

/* vncConnectionManagerConfig: 680 bytes. */
typedef struct VNCConnectionManagerConfig {
   uint32_t typematicA;          /* 0 */
   uint32_t typematicB;          /* 4 */
   const char *desktopName;      /* 8 */
   uint8_t reserved16[8];        /* 16 */
   const void *keyboardMap;      /* 24 */
   uint8_t closeSessionMessages; /* 32: VNCConnectionManager_SendCloseSessionMessage acts */
   uint8_t statusPoll;           /* 33: a 1 s poll hands encoder status to the transports */
   uint8_t encoderFlag;          /* 34: becomes serverConfig byte 64 */
   uint8_t reserved35;
   uint32_t hardwareEncoders; /* 36: hardware encoder sessions of the machine */
   uint8_t reserved40[8];
   uint8_t vncPassword; /* 48: VNC authentication */
   uint8_t reserved49[3];
   uint8_t keySchedule[128]; /* 52: prepared DES key schedule (32 cooked words) */
   uint8_t threadPools;      /* 180: create the two worker pools */
   uint8_t reserved181[3];
   double poolThreadsPerCpu;      /* 184 */
   int32_t poolMin;               /* 192 */
   int32_t poolMax;               /* 196 */
   int32_t poolFixed;             /* 200: non-zero: exactly this many threads */
   uint8_t enableAudio;           /* 204 */
   uint8_t audioSilenceDetection; /* 205 */
   uint8_t audioMissingFill;      /* 206 */
   uint8_t hostByte207;
   uint32_t hostWord208;
   uint32_t recordingFps;   /* 212: maxFPS of recording connections */
   uint32_t recordingSlope; /* 216: bandwidth slope of recording connections */
   uint32_t hostWord220;
   uint8_t captureBytes224[8]; /* 224..231; [5] (229) is the capture mode switch */
   uint16_t hostHalf232;
   uint8_t hostBytes234[3];
   uint8_t reserved237[3];
   uint32_t hostWord240;
   uint8_t hostByte244;
   int8_t replayRecorderSetting; /* 245 */
   uint8_t reserved246[2];
   uint8_t replayRecorderSettings[16]; /* 248 */
   uint8_t replay;                     /* 264: the replay back end is the screen source */
   uint8_t reserved265[7];
   uint8_t hostSettings272[372]; /* 272..643: host settings passed on to the back end */
   uint8_t captureStatsAlways;   /* 644 */
   uint8_t reserved645[3];
   uint32_t captureStatsLogLimit; /* 648 */
   uint32_t captureStatsInterval; /* 652: ms */
   uint8_t hostSettings656[24];   /* 656..679 */
} VNCConnectionManagerConfig;

#define VNC_CMGR_CAPTURE_MODE_SWITCH_INDEX 5 /* captureBytes224[5] is byte 229 */

/* serverConfig: 220 bytes, one copy per encoder. */
typedef struct VNCServerConfig {
   uint8_t byte0;
   uint8_t asyncUpdates;         /* 1 */
   uint8_t replay;               /* 2: set when the replay back end is the source */
   uint8_t capOption3;           /* 3 */
   uint8_t keyType1;             /* 4: Unicode code point keys */
   uint8_t keyType2;             /* 5: the server OS's further key type */
   uint8_t cursorReflection;     /* 6 */
   uint8_t heartbeats;           /* 7 */
   uint8_t topologyMessages;     /* 8 */
   uint8_t windowTracking;       /* 9 */
   uint8_t streamState;          /* 10 */
   uint8_t closeMessage;         /* 11 */
   uint8_t capOption12;          /* 12 */
   uint8_t touch;                /* 13 */
   uint8_t capOption14;          /* 14 */
   uint8_t capOption15;          /* 15 */
   uint8_t cursorCacheDisabled;  /* 16 */
   uint8_t resolutionRefused;    /* 17 */
   uint8_t audioOption;          /* 18 */
   uint8_t encodingDisabled[43]; /* 19..61: capability bit k disabled */
   uint8_t capOption62;          /* 62 */
   uint8_t capOption63;          /* 63 */
   uint8_t capOption64;          /* 64: vncConnectionManagerConfig byte 34 */
   uint8_t vncAuth;              /* 65 */
   uint8_t reserved66[2];
   uint8_t keySchedule[128]; /* 68 */
   uint8_t dumpOutput;       /* 196 */
   uint8_t reserved197[3];
   uint32_t audioFormats; /* 200 */
   uint32_t wheelOption;  /* 204 */
   uint8_t pen;           /* 208 */
   uint8_t reserved209[3];
   uint32_t audioOutputCount;     /* 212 */
   uint8_t audioOutputsSupported; /* 216 */
   uint8_t audioMixerScale;       /* 217 */
   uint8_t reserved218[2];
} VNCServerConfig;

/* dynamicConfig: 296 bytes. */
typedef struct VNCHostDynamicConfig {
   uint32_t maxFPS;       /* 0: default 30 */
   uint32_t minBandwidth; /* 4: bytes/s */
   uint32_t maxBandwidth; /* 8: bytes/s */
   uint8_t byte12;
   uint8_t pidController; /* 13 */
   uint8_t reserved14[2];
   uint32_t minFPS;                            /* 16 */
   uint32_t maxBandwidthKbpsPerMegaPixelSlope; /* 20: default 6200 */
   uint32_t fixedRateKbps;                     /* 24 */
   int32_t updateCacheSizeKB;                  /* 28: negative = automatic */
   uint32_t updateCacheEntries;                /* 32 */
   /* 36..44, 51..57, 64..83 and 85..98: the region encoders' choices (0 = off). */
   uint32_t flarnMaxVersion;     /* 36: highest Flarn codec version; 0 = 3 */
   uint8_t allowFlarnCodec;      /* 40 */
   uint8_t allowAdaptive;        /* 41: the JPEG/PNG (tight) encoder */
   uint8_t adaptiveSplit;        /* 42 */
   uint8_t adaptiveClassifyText; /* 43 */
   uint8_t allowSwitch;          /* 44 */
   uint8_t allowH264;       /* 45 */
   uint8_t allowH264YUV444; /* 46 */
   uint8_t allowHEVC;       /* 47 */
   uint8_t allowHEVCYUV444; /* 48 */
   uint8_t allowAV1;        /* 49 */
   uint8_t allowAV1YUV444;  /* 50 */
   uint8_t allowSoftwareH264; /* 51 */
   uint8_t allowSoftwareHEVC; /* 52 */
   uint8_t switchQuality[2];  /* 53: 0 = the defaults 24 and 18 */
   uint8_t useUpdateCache;    /* 55 */
   uint8_t alwaysLossless;    /* 56 */
   uint8_t buildToLossless;   /* 57 */
   uint8_t allowNvidiaH264; /* 58 */
   uint8_t allowNvidiaHEVC; /* 59 */
   uint8_t allowNvidiaAV1;  /* 60 */
   uint8_t allowIntelH264;  /* 61 */
   uint8_t allowIntelHEVC;  /* 62 */
   uint8_t allowIntelAV1;   /* 63 */
   uint8_t adaptiveSolidFill;         /* 64 */
   uint8_t adaptiveBlitDetect;        /* 65 */
   uint8_t allowFlarnDynamicSlices;   /* 66 */
   uint8_t allowFlarnMultislice;      /* 67 */
   uint8_t allowFlarnSharedCache;     /* 68 */
   uint8_t allowFlarnDespiteLossless; /* 69 */
   uint8_t flarnRequireBGR;           /* 70 */
   uint8_t flarnFullChroma;           /* 71 */
   uint8_t flarnAllowICH;             /* 72 */
   uint8_t flarnAllowSkipOne;         /* 73 */
   uint8_t watermark;                 /* 74 */
   uint8_t blitTiming;                /* 75 */
   uint8_t frameTimingLog;            /* 76 */
   uint8_t flarnCacheLogFlags[2];     /* 77 */
   uint8_t videoMaxThreads;           /* 79: slices of the software video encoders; 0 = 4 */
   uint8_t videoAllowMP4;             /* 80 */
   uint8_t videoFullRange;            /* 81 */
   uint8_t videoBlitDetect;           /* 82 */
   uint8_t byte83;
   uint8_t nrHWEncoders; /* 84 */
   /* 85: quality overrides in the region encoders' quality-record order after the level
    * (JPEG minimum, middle, maximum, Flarn minimum and maximum QP, video QP floor, blit search,
    * video QP minimum and maximum, four H.264 QP levels); 0 = not configured. */
   uint8_t quality[13];
   uint8_t bytes98[3];
   uint8_t cacheMemoryFactor;         /* 101 */
   uint8_t encoderGlobalQualityLevel; /* 102: default 1 */
   uint8_t bytes103[37];
   uint8_t cacheMemoryThreshold; /* 140 */
   uint8_t bytes141[64];
   uint8_t boostFrames;   /* 205 */
   uint8_t cpuController; /* 206 */
   uint8_t bytes207[3];
   uint8_t statsAlways; /* 210 */
   uint8_t byte211;
   uint32_t statsPrintCount; /* 212 */
   uint32_t statsPeriodMs;   /* 216 */
   uint8_t encoderLogLevel;  /* 220 */
   uint8_t byte221;
   uint8_t cursorCoalescing; /* 222 */
   uint8_t pointerEventByte; /* 223: cursor warp detection; the back end's XInput 2 choice */
   uint8_t invisibleCursor;  /* 224 */
   uint8_t bytes225[7];
   int64_t minCursorReflectionDelayMs; /* 232 */
   uint8_t simulateWarps;              /* 240 */
   uint8_t bytes241[40];
   uint8_t displayCap80; /* 281 */
   uint8_t bytes282[2];
   uint32_t clientFrameTimeWindow;      /* 284: frames */
   uint32_t clientFrameTimeThresholdMs; /* 288 */
   uint8_t optimizerLevel;              /* 292: 1 to 9 */
   uint8_t bytes293[3];
} VNCHostDynamicConfig;

/* Connection kinds. */
typedef enum VNCConnectionType {
   VNC_CONNECTION_PRIMARY = 0,
   VNC_CONNECTION_COLLABORATION = 1,
   VNC_CONNECTION_RECORDING = 2,
} VNCConnectionType;

/* Host event types. */
#define VNC_CMGR_EVENT_ENCODER_CREATED 0u /* argument: connections that have an encoder */
#define VNC_CMGR_EVENT_CONTROL_REGAINED 1u
#define VNC_CMGR_EVENT_SESSION_ACTIVE 2u /* connection id 0 */
#define VNC_CMGR_EVENT_DESTROY_REQUESTED 3u
#define VNC_CMGR_EVENT_TERMINATE 4u         /* argument: reason */
#define VNC_CMGR_EVENT_SERVER_DISCONNECT 5u /* 27 user logout, 28 OS restart */
#define VNC_CMGR_EVENT_STOPPED 6u

/* A host event: allocated by the manager (malloc), freed by the host's callback (free). */
typedef struct VNCConnectionManagerHostEvent {
   uint64_t cnx;
   uint32_t type;
   uint32_t argument;
} VNCConnectionManagerHostEvent;

typedef void (*VNCConnectionManagerEventCb)(VNCConnectionManagerHostEvent *event);
typedef void (*VNCConnectionManagerFatalCb)(void);

/* The screen record: 40 bytes. */
typedef struct VNCCMgrScreen {
   int32_t left;
   int32_t top;
   int32_t right;
   int32_t bottom;
   uint8_t hdr;
   uint32_t refreshRate;
   uint32_t dpi;
   uint64_t windowId;
} VNCCMgrScreen;

/* An audio output device record: 260 bytes; name at 0, device identifier at 128. */
typedef struct VNCCMgrAudioOutput {
   char name[128];
   char deviceId[132];
} VNCCMgrAudioOutput;

/* Connection information: 476 bytes. */
typedef struct __attribute__((packed)) VNCCMgrConnectionInfo {
   uint8_t encoderStatus[192];
   double bandwidth; /* 192: bytes per second */
   double rtt;       /* 200: seconds */
   uint32_t queuedBytes;
   uint32_t inFlightBytes;
   uint32_t screenCount;   /* 216 */
   int32_t screens[16][4]; /* 220: left, top, right, bottom */
} VNCCMgrConnectionInfo;

/* Display information: 1292 bytes. */
typedef struct VNCCMgrDisplayInfo {
   uint8_t displays[16][40];
   uint32_t displayCount; /* 640 */
   uint32_t reserved644;
   uint8_t monitors[16][40]; /* 648 */
   uint32_t monitorCount;    /* 1288 */
} VNCCMgrDisplayInfo;

/* Starts the display server with copies of the three blocks; fatalCb goes to the screen source. */
VLK_EXPORT void VNCConnectionManager_Init(VNCConnectionManagerEventCb eventCb,
                                          VNCConnectionManagerFatalCb fatalCb,
                                          const VNCConnectionManagerConfig *cmgrConfig,
                                          const VNCServerConfig *serverConfig,
                                          const VNCHostDynamicConfig *dynamicConfig);
/* Shuts it down; the host destroys its connections first. */
VLK_EXPORT void VNCConnectionManager_Exit(void);
/* Copies the current serverConfig and dynamicConfig out (either may be null). */
VLK_EXPORT void VNCConnectionManager_GetConfigs(VNCServerConfig *serverConfig,
                                                VNCHostDynamicConfig *dynamicConfig);
/* Replaces the manager and dynamic blocks; encoders and the screen source get the new values. */
VLK_EXPORT void VNCConnectionManager_SetDynamicConfig(const VNCConnectionManagerConfig *cmgrConfig,
                                                      const VNCHostDynamicConfig *dynamicConfig);
/*
 * Rewrites still-default values of the caller's block by its optimizer level (byte 292, 1 to 9):
 * quality, bandwidth slope and frame rate, each when its enable flag is set.
 */
VLK_EXPORT void VNCConnectionManager_SetFlarnOptimizerConfig(VNCHostDynamicConfig *dynamicConfig,
                                                             bool enableFps, bool enableSlope,
                                                             bool enableQuality);

/*
 * A new connection: its id (counting up from 1, never reused), or 0 when 40 exist. Screens and
 * audio outputs count only for primary connections.
 */
VLK_EXPORT uint64_t VNCConnectionManager_CreateConnection(
    const char *vAuth, void *listenerData, int32_t kind, const VNCCMgrScreen *screens,
    uint32_t screenCount, const VNCCMgrAudioOutput *audioOutputs, uint32_t audioOutputCount);
/* The Flarn channel transport on Klc session klcSessionId; true when it was created. */
VLK_EXPORT bool VNCConnectionManager_RegisterFlarnTransport(uint64_t cnx, const char *name,
                                                            const char *reconnectToken,
                                                            uint32_t klcSessionId);
/* Destroys the Flarn transport and the encoder; the connection may register again. */
VLK_EXPORT bool VNCConnectionManager_UnregisterFlarnTransport(uint64_t cnx);
/*
 * The socket transport over asock, whose callbacks run under lock (the host's recursive lock of
 * the socket, required). handshake: the server starts the protocol handshake.
 */
VLK_EXPORT bool VNCConnectionManager_RegisterSocketTransport(uint64_t cnx, bool handshake,
                                                             MXUserRecLock *lock,
                                                             AsyncSocket *asock);
/* Destroys the socket transport and the encoder; hands lock and socket back (the host closes). */
VLK_EXPORT bool VNCConnectionManager_UnregisterSocketTransport(uint64_t cnx, MXUserRecLock **lock,
                                                               AsyncSocket **asock);
/* Starts the orderly stop; VNC_CMGR_EVENT_STOPPED tells its end. */
VLK_EXPORT void VNCConnectionManager_StopConnection(uint64_t cnx);
/* Removes the connection (after its transport was unregistered); hands the listener data out. */
VLK_EXPORT void VNCConnectionManager_DestroyConnection(uint64_t cnx, void **listenerData);
VLK_EXPORT void VNCConnectionManager_SetAllowInput(uint64_t cnx, bool allow);
/* Passes the layout to the screen source unchanged; its result. */
VLK_EXPORT bool VNCConnectionManager_SetTopology(const VNCCMgrScreen *screens, uint32_t count);
VLK_EXPORT void VNCConnectionManager_SendCloseSessionMessage(uint64_t cnx, uint32_t reason);
/* TERMINATE(reason) to every collaboration connection; primaries get input back. */
VLK_EXPORT void VNCConnectionManager_TerminateCollaborationConnections(uint32_t reason);
VLK_EXPORT bool VNCConnectionManager_CheckAudioReady(void);

/* Getters: false, 0 or null for unknown ids. */
VLK_EXPORT bool VNCConnectionManager_HasConsole(uint64_t cnx);
/* Copies at most n ids in table order; the count copied. */
VLK_EXPORT uint32_t VNCConnectionManager_GetConnections(uint64_t *ids, uint32_t n);
VLK_EXPORT uint32_t VNCConnectionManager_GetNrConnections(void);
VLK_EXPORT uint64_t VNCConnectionManager_GetConnectionFromVauth(const char *vAuth);
/* True only when the connection has both transport and encoder. */
VLK_EXPORT bool VNCConnectionManager_GetConnectionInfo(uint64_t cnx, VNCCMgrConnectionInfo *info);
VLK_EXPORT bool VNCConnectionManager_GetDisplayInfo(uint64_t cnx, VNCCMgrDisplayInfo *info);
VLK_EXPORT bool VNCConnectionManager_GetConnectionType(uint64_t cnx, int32_t *kind);
VLK_EXPORT bool VNCConnectionManager_IsPrimaryConnection(uint64_t cnx);
/* Copies the vAuth into buffer; false when size is below 8 or below the ticket's length + 1. */
VLK_EXPORT bool VNCConnectionManager_GetVauth(uint64_t cnx, char *buffer, size_t size);
VLK_EXPORT bool VNCConnectionManager_GetTransportId(uint64_t cnx, uint32_t *id);
VLK_EXPORT bool VNCConnectionManager_IsKlcCloseMsgEnabled(uint64_t cnx);
VLK_EXPORT bool VNCConnectionManager_GetListenerData(uint64_t cnx, void **listenerData);

VLK_EXTERN_C_END
