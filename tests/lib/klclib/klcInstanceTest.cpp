// Klc instances and the interface table: flag rules, the shared main instance and its
// teardown, and KLCLIB_GetIntf for every version and table size.

#include "klcInstance.h"
#include "klcIntf.h"
#include "klcListener.h"
#include "klcTestEnv.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" size_t klcIntfLayoutSize(void);

namespace {

int gDestroyed = 0;

void onDestroy(KlcInstanceHandle, void *data)
{
   gDestroyed++;
   EXPECT_EQ(data, &gDestroyed);
}

TEST(KlcInstanceTest, FlagRules)
{
   KlcConfigEnv config;
   struct Case {
      uint32_t flags;
      KlcStatus status;
   };
   const Case cases[] = {{0x42, 3}, {0x104, 3}, {0x40, 3}, {0x1 | 0x200, 0}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.flags);
      KlcInstanceHandle h = nullptr;
      EXPECT_EQ(KLCLIB_Init(c.flags, nullptr, "x", nullptr, nullptr, &h), c.status);
      if (c.status == 0) {
         EXPECT_EQ(KLCLIB_Uninit(h), 0u);
      }
   }
   KlcInstanceHandle h = nullptr;
   EXPECT_EQ(KLCLIB_Init(0x1, nullptr, nullptr, nullptr, nullptr, &h), 3u);
   EXPECT_EQ(KLCLIB_Init(0x1, nullptr, "x", nullptr, nullptr, nullptr), 3u);
}

TEST(KlcInstanceTest, MainInstanceIsSharedUntilTheLastUninit)
{
   KlcConfigEnv config;
   KlcLogCapture log;
   const KlcInstanceEvents events = {onDestroy};
   KlcInstanceHandle a = nullptr, b = nullptr, secondary = nullptr;
   ASSERT_EQ(KLCLIB_Init(0x1, &gDestroyed, "main", nullptr, &events, &a), 0u);
   ASSERT_EQ(KLCLIB_Init(0x1, nullptr, "other", nullptr, nullptr, &b), 0u);
   EXPECT_EQ(a, b);
   EXPECT_TRUE(log.contains("KLC: KLC Main Instance is already initialised.\n"));
   ASSERT_EQ(KLCLIB_Init(0x0, nullptr, "sec", nullptr, nullptr, &secondary), 0u);
   EXPECT_NE(secondary, a);

   EXPECT_EQ(KLCLIB_Uninit(a), 0u);
   EXPECT_EQ(gDestroyed, 0);
   EXPECT_TRUE(log.contains("HandleRefCount dropped to: 1."));
   EXPECT_EQ(KLCLIB_AddRefInstance(a), 0u) << "still alive";
   EXPECT_EQ(KLCLIB_ReleaseInstance(a), 0u);
   EXPECT_EQ(KLCLIB_Uninit(secondary), 0u);
   EXPECT_EQ(KLCLIB_Uninit(a), 0u);
   EXPECT_EQ(gDestroyed, 1);
   EXPECT_TRUE(log.contains("KLC: Instance released, name: main, main: true"));
   EXPECT_TRUE(log.contains("KLC: Instance destroyed"));
   EXPECT_EQ(KLCLIB_Uninit(a), 1u);
}

TEST(KlcInstanceTest, CallerReferenceKeepsTheInstanceBeyondUninit)
{
   KlcConfigEnv config;
   const KlcInstanceEvents events = {onDestroy};
   KlcInstanceHandle main = nullptr, sec = nullptr;
   ASSERT_EQ(KLCLIB_Init(0x1, nullptr, "main", nullptr, nullptr, &main), 0u);
   ASSERT_EQ(KLCLIB_Init(0x0, &gDestroyed, "sec", nullptr, &events, &sec), 0u);
   ASSERT_EQ(KLCLIB_AddRefInstance(sec), 0u);
   ASSERT_EQ(KLCLIB_Uninit(sec), 0u);
   EXPECT_EQ(gDestroyed, 0);
   EXPECT_EQ(KLCLIB_ReleaseInstance(sec), 0u);
   EXPECT_EQ(gDestroyed, 1);
   EXPECT_EQ(KLCLIB_Uninit(main), 0u);
}

// Members written by KLCLIB_GetIntf, by the version that adds them.
struct Member {
   size_t offset;
   const char *version;
};
const Member kMembers[] = {
    {16, "1.0"},  {24, "1.0"},  {64, "1.0"},  {144, "1.0"}, {160, "1.0"},
    {168, "1.1"}, {176, "1.2"}, {184, "1.2"}, {192, "1.3"}, {200, "1.3"},
    {208, "1.4"}, {216, "1.5"}, {224, "1.5"}, {232, "2.0"}, {264, "2.0"},
};

bool filled(const uint8_t *table, size_t offset)
{
   uint8_t pattern[8];
   memset(pattern, 0xEE, sizeof pattern);
   return memcmp(table + offset, pattern, 8) != 0;
}

TEST(KlcInstanceTest, GetIntfPerVersionAndSize)
{
   KlcConfigEnv config;
   KlcLogInit();
   KlcLogCapture log;
   struct Case {
      uint16_t major, minor;
      uint64_t size;
      KlcStatus status;
      const char *lastFilled; // newest version whose members are written, or ""
   };
   const Case cases[] = {
       {1, 0, 168, 0, "1.0"}, {1, 1, 176, 0, "1.1"}, {1, 1, 168, 3, "1.0"}, {1, 3, 200, 3, "1.2"},
       {1, 5, 232, 0, "1.5"}, {2, 0, 272, 0, "2.0"}, {2, 0, 240, 3, "1.5"}, {1, 6, 272, 3, ""},
       {2, 1, 272, 3, ""},    {0, 9, 272, 3, ""},    {3, 0, 272, 3, ""},    {1, 0, 167, 3, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "/" +
                   std::to_string(c.size));
      alignas(8) uint8_t raw[sizeof(KlcIntf)];
      memset(raw, 0xEE, sizeof raw);
      auto *t = reinterpret_cast<KlcIntf *>(raw);
      t->size = c.size;
      KlcIntfVersion v{c.major, c.minor};
      EXPECT_EQ(KLCLIB_GetIntf(3, &v, t), c.status);
      for (const Member &m : kMembers) {
         bool expected = c.lastFilled[0] != '\0' && strcmp(m.version, c.lastFilled) <= 0;
         EXPECT_EQ(filled(raw, m.offset), expected) << "offset " << m.offset;
      }
   }
   EXPECT_TRUE(log.contains("not enough memory for v1.3"));
   EXPECT_EQ(klcIntfLayoutSize(), sizeof(KlcIntf));
   KlcIntfVersion v{2, 0};
   EXPECT_EQ(KLCLIB_GetIntf(3, nullptr, nullptr), 3u);
   EXPECT_EQ(KLCLIB_GetIntf(32, &v, nullptr), 3u);
}

TEST(KlcInstanceTest, TableEntriesAreBoundToThePluginId)
{
   KlcConfigEnv config;
   KlcInstanceHandle main = nullptr;
   ASSERT_EQ(KLCLIB_Init(0x1, nullptr, "main", nullptr, nullptr, &main), 0u);
   const KlcListenerEvents events = {
       [](const char *, KlcListenerHandle, KlcSessionHandle, uint32_t, uint32_t, void *) {},
       nullptr, [](KlcListenerHandle, void *) {}, nullptr};
   const KlcListenerEventsV11 eventsV11 = {events.onConnect, nullptr, events.onClose};
   KlcIntf v11{}, v2{};
   v11.size = KLC_INTF_SIZE_V1_1;
   v2.size = sizeof v2;
   KlcIntfVersion ver11{1, 1}, ver2{2, 0};
   ASSERT_EQ(KLCLIB_GetIntfForPlugin(7)(&ver11, &v11), 0u);
   ASSERT_EQ(KLCLIB_GetIntfForPlugin(9)(&ver2, &v2), 0u);
   EXPECT_EQ(v2.versionMajor, 2);
   EXPECT_EQ(v11.versionMinor, 1);
   EXPECT_EQ(v11.OpenChannel, KLCLIB_OpenChannelV12);
   EXPECT_EQ(v2.OpenChannel, KLCLIB_OpenChannel);
   KlcListenerHandle a = nullptr, b = nullptr, c = nullptr;
   ASSERT_EQ(v11.CreateListener.v11(5, "a", &eventsV11, nullptr, &a), 0u);
   ASSERT_EQ(v2.CreateListener.full(5, "b", &events, nullptr, &b), 0u);
   uint32_t id = 6;
   ASSERT_EQ(v2.CreateListenerEx(&id, "c", &events, nullptr, &c), 0u);
   uint32_t plugins[3];
   KlcListenerHandle handles[3] = {a, b, c};
   for (int i = 0; i < 3; i++) {
      auto *l = KlcResolve<KlcListener>(handles[i], kKlcMagicListener, kKlcTagDiag, "t");
      ASSERT_NE(l, nullptr);
      plugins[i] = l->pluginId;
      KlcReleaseListener(l, kKlcTagDiag, "t");
   }
   EXPECT_EQ(plugins[0], 7u);
   EXPECT_EQ(plugins[1], 9u);
   EXPECT_EQ(plugins[2], 9u);
   uint32_t bad = 0;
   EXPECT_EQ(v2.CreateListenerEx(&bad, "d", &events, nullptr, &c), 3u);
   for (KlcListenerHandle handle : handles) {
      EXPECT_EQ(KLCLIB_CloseListener(handle), 0u);
   }
   EXPECT_EQ(v2.OpenMsgChannel(nullptr, "m", nullptr, nullptr), 1u);
   EXPECT_EQ(v2.CompareSerializedIdToKlcSessionId(nullptr, 0, nullptr), 0);
   EXPECT_EQ(KLCLIB_Uninit(main), 0u);
}

TEST(KlcInstanceTest, TrampolinesPassTheirOwnId)
{
   KlcConfigEnv config;
   KlcInstanceHandle main = nullptr;
   ASSERT_EQ(KLCLIB_Init(0x1, nullptr, "main", nullptr, nullptr, &main), 0u);
   const KlcListenerEvents events = {
       [](const char *, KlcListenerHandle, KlcSessionHandle, uint32_t, uint32_t, void *) {},
       nullptr, [](KlcListenerHandle, void *) {}, nullptr};
   const KlcListenerEventsV11 eventsV11 = {events.onConnect, nullptr, events.onClose};
   for (uint32_t id = 0; id < 32; id++) {
      SCOPED_TRACE(id);
      KlcListenerHandle h[3] = {};
      std::string base = "p" + std::to_string(id);
      uint32_t sid = 100 + id;
      ASSERT_EQ(
          KLCLIB_CreateListenerForPlugin(id)(1, (base + "a").c_str(), &events, nullptr, &h[0]), 0u);
      ASSERT_EQ(KLCLIB_CreateListenerV11ForPlugin(id)(1, (base + "b").c_str(), &eventsV11, nullptr,
                                                      &h[1]),
                0u);
      ASSERT_EQ(
          KLCLIB_CreateListenerExForPlugin(id)(&sid, (base + "c").c_str(), &events, nullptr, &h[2]),
          0u);
      for (KlcListenerHandle handle : h) {
         auto *l = KlcResolve<KlcListener>(handle, kKlcMagicListener, kKlcTagDiag, "t");
         ASSERT_NE(l, nullptr);
         EXPECT_EQ(l->pluginId, id);
         KlcReleaseListener(l, kKlcTagDiag, "t");
         EXPECT_EQ(KLCLIB_CloseListener(handle), 0u);
      }
      alignas(8) KlcIntf t{};
      t.size = sizeof t;
      KlcIntfVersion v{1, 5};
      ASSERT_EQ(KLCLIB_GetIntfForPlugin(id)(&v, &t), 0u);
      EXPECT_EQ(t.CreateListenerEx, KLCLIB_CreateListenerExForPlugin(id));
   }
   EXPECT_EQ(KLCLIB_GetIntfForPlugin(32), nullptr);
   EXPECT_EQ(KLCLIB_CreateListenerForPlugin(32), nullptr);
   EXPECT_EQ(KLCLIB_CreateListenerV11ForPlugin(32), nullptr);
   EXPECT_EQ(KLCLIB_CreateListenerExForPlugin(32), nullptr);
   EXPECT_EQ(KLCLIB_Uninit(main), 0u);
}

TEST(KlcInstanceTest, PluginIdsRunOutAfterThirtyOne)
{
   KLCLIB_ResetPluginId();
   EXPECT_EQ(KLCLIB_GetMaxPluginId(), 1);
   for (int32_t id = 1; id <= 31; id++) {
      EXPECT_EQ(KLCLIB_GetNextPluginId(), id);
   }
   EXPECT_EQ(KLCLIB_GetNextPluginId(), -1);
   EXPECT_EQ(KLCLIB_GetMaxPluginId(), 32);
   KLCLIB_ResetPluginId();
   EXPECT_EQ(KLCLIB_GetNextPluginId(), 1);
}

} // namespace
