/*
 * Facts about the machine and the running process: the monotonic system timer (the time base of
 * every subsystem), processors, memory, load, the kernel, names, a machine identifier, paths,
 * process existence, the operating system's names and the processor's identification.
 * Strings returned are new and freed by the caller unless a contract says otherwise.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Signed 64-bit nanoseconds of CLOCK_MONOTONIC: never goes back, ignores wall-clock changes. */
VLK_EXPORT int64_t Hostinfo_SystemTimerNS(void);

/* Microseconds since the epoch (gettimeofday), stored in *time and returned. */
VLK_EXPORT uint64_t Hostinfo_GetTimeOfDay(uint64_t *time);

/* Microseconds since boot from /proc/uptime; 0 on failure (with a warning). */
VLK_EXPORT uint64_t Hostinfo_SystemUpTime(void);

/* Number of "processor" lines of /proc/cpuinfo, cached once positive; 0xFFFFFFFF when unknown. */
VLK_EXPORT uint32_t Hostinfo_NumCPUs(void);

/*
 * The rated speed of processor cpu ("cpu MHz", rounded to the nearest MHz). True when the line
 * was found, even when its number did not parse (then *mHz is left alone).
 */
VLK_EXPORT bool Hostinfo_GetRatedCpuMhz(int32_t cpu, uint32_t *mHz);

/* The "model name" of processor cpu (the last one when there are fewer); null when none. */
VLK_EXPORT char *Hostinfo_GetCpuDescription(uint32_t cpu);

/*
 * Memory in 4 KiB pages: minimum 128, maximum the RAM rounded up to 8 MiB (below 128 MiB) or
 * 32 MiB, current the free RAM plus the page cache (current may be null). False, storing
 * nothing, when sysinfo fails.
 */
VLK_EXPORT bool Hostinfo_GetMemoryInfoInPages(uint32_t *minSize, uint32_t *maxSize,
                                              uint32_t *currentSize);
VLK_EXPORT bool HostinfoGetLinuxMemoryInfoInPages(uint32_t *minSize, uint32_t *maxSize,
                                                  uint32_t *currentSize);

/* Total and free swap in 4 KiB pages (either pointer may be null); false when sysinfo fails. */
VLK_EXPORT bool Hostinfo_GetSwapInfoInPages(uint32_t *totalSwap, uint32_t *freeSwap);

/* The one-minute load average times 100; false when the averages cannot be had. */
VLK_EXPORT bool Hostinfo_GetLoadAverage(uint32_t *load);

/* Logs "LOADAVG: " with the three load averages. */
VLK_EXPORT void Hostinfo_LogLoadAverage(void);

/* Logs the process's memory use from /proc/self/statm ("RUSAGE ..."), in pages. */
VLK_EXPORT void Hostinfo_LogMemUsage(void);

/*
 * Kernel version numbers: 0 major, 1 minor, 2 patch, 3 the first number after them; 0 for other
 * indices. A release that uname cannot give or whose major number does not parse is fatal.
 */
VLK_EXPORT int Hostinfo_OSVersion(unsigned int i);

/* The kernel release text, owned by the module. */
VLK_EXPORT const char *Hostinfo_OSVersionString(void);

/* 64 for x86_64 and aarch64 machines, 32 for others, -1 when uname fails. */
VLK_EXPORT int Hostinfo_GetSystemBitness(void);

/* The host's canonical name (or node name) as new UTF-8, or null. */
VLK_EXPORT char *Hostinfo_HostName(void);

/* Hostinfo_HostName computed once; owned by the module; null when it cannot be had. */
VLK_EXPORT const char *Hostinfo_NameGet(void);

/* The real user's name (or $USER), new, or null. */
VLK_EXPORT char *Hostinfo_GetUser(void);

/*
 * A host-name hash (djb2 over the name's bytes, 0 without a name) and a hardware identifier (the
 * first answering ethN interface's MAC address in memory order, 0 without one). Each is computed
 * once.
 */
VLK_EXPORT void Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hostHardwareID);

/* Privilege of Hostinfo_GetModulePath: read as the super user, or as the caller. */
typedef enum HostinfoModulePrivilege {
   HGMP_PRIVILEGED = 0,
   HGMP_NO_PRIVILEGE = 1,
} HostinfoModulePrivilege;

/* The running executable's path, new; null (with a warning) on failure or a bad privilege. */
VLK_EXPORT char *Hostinfo_GetModulePath(uint32_t priv);

/* The path of the loaded object that holds addr, new; null when it cannot be found. */
VLK_EXPORT char *Hostinfo_GetLibraryPath(void *addr);

/* Answer about a process. */
typedef enum HostinfoProcessQuery {
   HOSTINFO_PROCESS_QUERY_DEAD = 0,
   HOSTINFO_PROCESS_QUERY_ALIVE = 1,
   HOSTINFO_PROCESS_QUERY_UNKNOWN = 2,
} HostinfoProcessQuery;

/* Opaque process snapshot; the only valid handle is the one Acquire returns. */
typedef struct HostinfoProcessSnapshot HostinfoProcessSnapshot;

/* kill(pid, 0): alive when it succeeds or fails with EPERM, dead with ESRCH, else unknown. */
VLK_EXPORT HostinfoProcessQuery Hostinfo_QueryProcessExistence(int pid);
/* The same as Hostinfo_QueryProcessExistence. */
VLK_EXPORT HostinfoProcessQuery Hostinfo_QueryProcessReaped(int pid);
/* The static snapshot handle; never null. */
VLK_EXPORT HostinfoProcessSnapshot *Hostinfo_AcquireProcessSnapshot(void);
/* Accepts null or the static handle; any other value is a broken invariant (fatal). */
VLK_EXPORT void Hostinfo_ReleaseProcessSnapshot(HostinfoProcessSnapshot *s);
/* Hostinfo_QueryProcessExistence of pid; the handle is not consulted. */
VLK_EXPORT HostinfoProcessQuery Hostinfo_QueryProcessSnapshot(HostinfoProcessSnapshot *s, int pid);

/*
 * Operating-system names, detected once per process (a failed detection is retried on the next
 * call): the full name (kernel name, release, distribution's long name), the short guest-style
 * name (for example debian12-64) and the detailed-data string of key='value' pairs. New copies,
 * or null when detection fails.
 */
VLK_EXPORT char *Hostinfo_GetOSName(void);
VLK_EXPORT char *Hostinfo_GetOSGuestString(void);
VLK_EXPORT char *Hostinfo_GetOSDetailedData(void);

/* Runs the detection; true when the names were produced. */
VLK_EXPORT bool HostinfoOSData(void);

/* Processor identification from CPUID levels 0 and 1. */
typedef struct HostinfoCpuIdInfo {
   uint32_t vendor;      /* 2 Intel, 3 AMD, 6 Hygon, 0 any other */
   uint32_t version;     /* level 1 EAX */
   uint32_t signature;   /* family 7:0, model 15:8, stepping 23:16, type 31:24 (base fields) */
   uint32_t features;    /* level 1 EDX */
   uint32_t extfeatures; /* level 1 ECX */
} HostinfoCpuIdInfo;

/* Fills info; false (with a warning) when CPUID reports no levels. */
VLK_EXPORT bool Hostinfo_GetCpuid(HostinfoCpuIdInfo *info);

/*
 * "LEVEL:EAXEBXECXEDX" groups in upper-case hex joined by "-", for levels 0, 1, 0xA and
 * 0x80000000, 0x80000001, 0x80000008 as far as the processor reports them.
 */
VLK_EXPORT char *Hostinfo_GetCpuidStr(void);

/* The 12-byte hypervisor vendor signature and 4 zero bytes (16 bytes); null without one. */
VLK_EXPORT char *Hostinfo_HypervisorCPUIDSig(void);

/* The 4-byte hypervisor interface signature and 4 zero bytes (8 bytes); null without one. */
VLK_EXPORT char *Hostinfo_HypervisorInterfaceSig(void);

/* Logs the hypervisor CPUID levels 0x40000000 .. 0x400000FF that the processor reports. */
VLK_EXPORT void Hostinfo_LogHypervisorCPUID(void);

/* True under a hypervisor signing "Microsoft Hv". */
VLK_EXPORT bool Hostinfo_HyperV(void);

/* True when a Xen paravirtualized hypervisor answers the forced-emulation CPUID. */
VLK_EXPORT bool Hostinfo_TouchXen(void);

/* Always false. */
VLK_EXPORT bool Hostinfo_TouchVirtualPC(void);

/* True when the home hypervisor's call interface answers; false elsewhere, without a fault. */
VLK_EXPORT bool Hostinfo_TouchBackDoor(void);

/* True when the home hypervisor reports nesting support. */
VLK_EXPORT bool Hostinfo_NestingSupported(void);

/* The given bit of the home hypervisor's virtual-processor information; false elsewhere. */
VLK_EXPORT bool Hostinfo_VCPUInfoBackdoor(unsigned int bit);

/* The home hypervisor's nested build number; 0 elsewhere. */
VLK_EXPORT uint32_t Hostinfo_GetNestedBuildNum(void);

VLK_EXTERN_C_END
