// Plug-in ids and the four families of entry trampolines, one entry per id, that bind a
// plug-in's interface accessor and listener creation to its id.

#include "klcIntf.h"

#include <array>
#include <atomic>
#include <utility>

namespace {

// Sizes all four tables, so valid table indexes run from 0 to 31.
constexpr uint32_t kMaxPluginIds = 32;

// Starts at 1, so id 0 has table entries but is not handed out by KLCLIB_GetNextPluginId.
std::atomic<int32_t> gNextPluginId{1};

// The function pointer handed to a plug-in has no id parameter, so the id is compiled in, with one
// instantiation per id.
template <uint32_t Id> KlcStatus getIntfEntry(const KlcIntfVersion *version, KlcIntf *table)
{
   return KLCLIB_GetIntf(Id, version, table);
}
template <uint32_t Id>
KlcStatus createListenerEntry(int32_t sessionId, const char *name, const KlcListenerEvents *events,
                              void *clientData, KlcListenerHandle *listener)
{
   return KLCLIB_CreateListener(Id, sessionId, name, events, clientData, listener);
}
template <uint32_t Id>
KlcStatus createListenerV11Entry(int32_t sessionId, const char *name,
                                 const KlcListenerEventsV11 *events, void *clientData,
                                 KlcListenerHandle *listener)
{
   return KLCLIB_CreateListenerV11(Id, sessionId, name, events, clientData, listener);
}
template <uint32_t Id>
KlcStatus createListenerExEntry(const uint32_t *klcSessionId, const char *name,
                                const KlcListenerEvents *events, void *clientData,
                                KlcListenerHandle *listener)
{
   return KLCLIB_CreateListenerEx(Id, klcSessionId, name, events, clientData, listener);
}

template <size_t... I> constexpr auto makeGetIntf(std::index_sequence<I...>)
{
   return std::array<KlcGetIntfFn, sizeof...(I)>{&getIntfEntry<I>...};
}
template <size_t... I> constexpr auto makeCreate(std::index_sequence<I...>)
{
   return std::array<KlcIntfCreateListenerFn, sizeof...(I)>{&createListenerEntry<I>...};
}
template <size_t... I> constexpr auto makeCreateV11(std::index_sequence<I...>)
{
   return std::array<KlcIntfCreateListenerV11Fn, sizeof...(I)>{&createListenerV11Entry<I>...};
}
template <size_t... I> constexpr auto makeCreateEx(std::index_sequence<I...>)
{
   return std::array<KlcIntfCreateListenerExFn, sizeof...(I)>{&createListenerExEntry<I>...};
}

// Built at compile time, so the tables can be used during static initialisation too.
constexpr auto kGetIntf = makeGetIntf(std::make_index_sequence<kMaxPluginIds>());
constexpr auto kCreate = makeCreate(std::make_index_sequence<kMaxPluginIds>());
constexpr auto kCreateV11 = makeCreateV11(std::make_index_sequence<kMaxPluginIds>());
constexpr auto kCreateEx = makeCreateEx(std::make_index_sequence<kMaxPluginIds>());

} // namespace

// Ids handed out before the reset will be handed out again.
void KLCLIB_ResetPluginId(void)
{
   gNextPluginId = 1;
}

int32_t KLCLIB_GetNextPluginId(void)
{
   int32_t id = gNextPluginId.load();
   do {
      // Checked again on every retry, since a failed exchange reloads id. Ids 1 to 31 are given
      // out; after that the counter stays at 32 and each call returns -1.
      if (id >= static_cast<int32_t>(kMaxPluginIds)) {
         return -1;
      }
   } while (!gNextPluginId.compare_exchange_weak(id, id + 1));
   return id;
}

int32_t KLCLIB_GetMaxPluginId(void)
{
   // One past the last id handed out: after ids 1, 2 and 3 this is 4.
   return gNextPluginId.load();
}

KlcGetIntfFn KLCLIB_GetIntfForPlugin(uint32_t pluginId)
{
   // An out-of-range id gives null, including the -1 of KLCLIB_GetNextPluginId converted to
   // unsigned.
   return pluginId < kMaxPluginIds ? kGetIntf[pluginId] : nullptr;
}

KlcIntfCreateListenerFn KLCLIB_CreateListenerForPlugin(uint32_t pluginId)
{
   return pluginId < kMaxPluginIds ? kCreate[pluginId] : nullptr;
}

KlcIntfCreateListenerV11Fn KLCLIB_CreateListenerV11ForPlugin(uint32_t pluginId)
{
   return pluginId < kMaxPluginIds ? kCreateV11[pluginId] : nullptr;
}

KlcIntfCreateListenerExFn KLCLIB_CreateListenerExForPlugin(uint32_t pluginId)
{
   return pluginId < kMaxPluginIds ? kCreateEx[pluginId] : nullptr;
}
