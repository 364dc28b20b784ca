/*
 * The Klc plug-in loader of the main instance: finds channel plug-ins (shared libraries that
 * export KLC_Start and KLC_Stop) from the system configuration, gives each a plug-in id, runs
 * its KLC_Start on a thread named after it and calls KLC_Stop at shutdown once that thread ended.
 * Only libraries and directories owned by root or the process's user and writable by nobody else
 * are taken. Enumeration, loading, shutdown and unloading run on the instance's thread.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kKlcLdrNameBytes = 260;
constexpr uint32_t kKlcLdrFileNameBytes = 1044;

// Resets the id counter, enumerates and loads (flag 0); false when enumeration found nothing.
bool KLCLDR_Init();
// Enumerates and loads without interface accessors (flag 1).
bool KLCLDR_Init_Test();
bool KLCLDR_EnumeratePlugins();
bool KLCLDR_LoadPlugins(int flag);
bool KLCLDR_UnloadPlugins();
void KLCLDR_Shutdown();
uint32_t KLCLDR_GetPluginCount();
void KLCLDR_Uninit();

// The non-empty names of a ';'-separated list, in order.
std::vector<std::string> KlcLdrSplitPluginList(const std::string &list);
// Whether a name and file name fit the entry's fixed fields (longer ones are refused).
bool KlcLdrEntryFits(const char *name, const char *fileName);

// The names of the enumerated entries, in list order (diagnostics).
std::vector<std::string> KlcLdrPluginNames();

// The second directory scanned after "klc.pluginLoadDir" (a seam for tests; null restores it).
void KlcLdrSetSystemPluginDir(const char *dir);
