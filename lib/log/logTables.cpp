// The fixed tables of the log core: levels with their names and designators, and the log groups
// with their thresholds.

#include "logInt.h"

#include <cstring>
#include <strings.h>

namespace {

// Holds the level and group tables and translates between names and numbers. Levels are found by
// index or by a case-insensitive name, groups by an exact name that yields a number starting at 1.
// The three lookups differ in how they report a miss: Log_MapByLevel falls back to the info entry,
// Log_MapByName answers null, and Log_LookupGroupNumber answers one more than the highest group
// number. The level table is constant, so pointers into it stay valid for the whole run, while the
// group entries are writable because their thresholds can change.
constexpr LogLevelEntry kLevels[] = {
    {0, "audit", "No"},    {1, "panic", "Cr"},    {2, "error", "Er"},    {3, "warning", "Wa"},
    {4, "notice", "No"},   {5, "info", "In"},     {6, "verbose", "In"},  {7, "trivia", "In"},
    {8, "debug", "Db"},    {9, "debug1", "Db"},   {10, "debug2", "Db"},  {11, "debug3", "Db"},
    {12, "debug4", "Db"},  {13, "debug5", "Db"},  {14, "debug6", "Db"},  {15, "debug7", "Db"},
    {16, "debug8", "Db"},  {17, "debug9", "Db"},  {18, "debug10", "Db"}, {19, "debug11", "Db"},
    {20, "debug12", "Db"}, {21, "debug13", "Db"}, {22, "debug14", "Db"}, {23, "debug15", "Db"},
};
// Checks the number of entries but not their order. Log_MapByLevel indexes the table directly, so
// each entry must also stand at the position of its own level: level 9 is the tenth entry,
// "debug1". Adding a level means changing VLK_LOG_MAX_LEVEL and the table together.
static_assert(VLK_ARRAYSIZE(kLevels) == VLK_LOG_MAX_LEVEL + 1, "one entry per level");

} // namespace

// Numbered 1 to 316 in table order, in alphabetical order; thresholds start at "none".
LogGroupEntry gLogGroups[VLK_LOG_NUM_GROUPS] = {
    {"ac", -1, -1},        {"acpi", -1, -1},       {"adapter", -1, -1},   {"addr", -1, -1},
    {"aio", -1, -1},       {"alarm", -1, -1},      {"alloc", -1, -1},     {"anchor", -1, -1},
    {"arbiter", -1, -1},   {"archive", -1, -1},    {"arena", -1, -1},     {"arp", -1, -1},
    {"async", -1, -1},     {"atom", -1, -1},       {"attach", -1, -1},    {"audio", -1, -1},
    {"auth", -1, -1},      {"autofill", -1, -1},   {"backend", -1, -1},   {"backoff", -1, -1},
    {"backup", -1, -1},    {"balloon", -1, -1},    {"bandwidth", -1, -1}, {"batch", -1, -1},
    {"battery", -1, -1},   {"beacon", -1, -1},     {"bios", -1, -1},      {"blob", -1, -1},
    {"block", -1, -1},     {"bloom", -1, -1},      {"bond", -1, -1},      {"bounce", -1, -1},
    {"bridge", -1, -1},    {"broker", -1, -1},     {"bus", -1, -1},       {"cache", -1, -1},
    {"calendar", -1, -1},  {"camera", -1, -1},     {"carrier", -1, -1},   {"cert", -1, -1},
    {"channel", -1, -1},   {"charger", -1, -1},    {"chipset", -1, -1},   {"chunk", -1, -1},
    {"cipher", -1, -1},    {"claim", -1, -1},      {"clock", -1, -1},     {"cluster", -1, -1},
    {"codec", -1, -1},     {"color", -1, -1},      {"compress", -1, -1},  {"config", -1, -1},
    {"connect", -1, -1},   {"consumer", -1, -1},   {"context", -1, -1},   {"cookie", -1, -1},
    {"core", -1, -1},      {"cpu", -1, -1},        {"crash", -1, -1},     {"credential", -1, -1},
    {"cron", -1, -1},      {"cursor", -1, -1},     {"daemon", -1, -1},    {"damage", -1, -1},
    {"deadline", -1, -1},  {"debug", -1, -1},      {"decoder", -1, -1},   {"dedup", -1, -1},
    {"delta", -1, -1},     {"device", -1, -1},     {"dhcp", -1, -1},      {"dialog", -1, -1},
    {"digest", -1, -1},    {"direct", -1, -1},     {"disk", -1, -1},      {"dispatch", -1, -1},
    {"dma", -1, -1},       {"dns", -1, -1},        {"dock", -1, -1},      {"download", -1, -1},
    {"driver", -1, -1},    {"dump", -1, -1},       {"echo", -1, -1},      {"elevator", -1, -1},
    {"emitter", -1, -1},   {"encoder", -1, -1},    {"endpoint", -1, -1},  {"entropy", -1, -1},
    {"enum", -1, -1},      {"envelope", -1, -1},   {"epoch", -1, -1},     {"ethernet", -1, -1},
    {"event", -1, -1},     {"evict", -1, -1},      {"exec", -1, -1},      {"extent", -1, -1},
    {"fabric", -1, -1},    {"fallback", -1, -1},   {"fetch", -1, -1},     {"fiber", -1, -1},
    {"file", -1, -1},      {"filter", -1, -1},     {"firmware", -1, -1},  {"flag", -1, -1},
    {"flash", -1, -1},     {"flow", -1, -1},       {"font", -1, -1},      {"fork", -1, -1},
    {"frame", -1, -1},     {"freelist", -1, -1},   {"fuse", -1, -1},      {"gamma", -1, -1},
    {"gateway", -1, -1},   {"geometry", -1, -1},   {"glyph", -1, -1},     {"gpu", -1, -1},
    {"grant", -1, -1},     {"greeter", -1, -1},    {"guard", -1, -1},     {"guest", -1, -1},
    {"handle", -1, -1},    {"hash", -1, -1},       {"header", -1, -1},    {"heap", -1, -1},
    {"heartbeat", -1, -1}, {"history", -1, -1},    {"hook", -1, -1},      {"host", -1, -1},
    {"hotplug", -1, -1},   {"hub", -1, -1},        {"hypercall", -1, -1}, {"icon", -1, -1},
    {"image", -1, -1},     {"import", -1, -1},     {"index", -1, -1},     {"inflate", -1, -1},
    {"input", -1, -1},     {"inspect", -1, -1},    {"install", -1, -1},   {"interrupt", -1, -1},
    {"iommu", -1, -1},     {"ipc", -1, -1},        {"irq", -1, -1},       {"kernel", -1, -1},
    {"keyboard", -1, -1},  {"keymap", -1, -1},     {"keystore", -1, -1},  {"lane", -1, -1},
    {"latch", -1, -1},     {"launcher", -1, -1},   {"layout", -1, -1},    {"ledger", -1, -1},
    {"lens", -1, -1},      {"library", -1, -1},    {"license", -1, -1},   {"linker", -1, -1},
    {"listener", -1, -1},  {"loader", -1, -1},     {"lock", -1, -1},      {"logger", -1, -1},
    {"loop", -1, -1},      {"lru", -1, -1},        {"manifest", -1, -1},  {"mapper", -1, -1},
    {"marker", -1, -1},    {"marshal", -1, -1},    {"memory", -1, -1},    {"menu", -1, -1},
    {"merge", -1, -1},     {"meter", -1, -1},      {"mirror", -1, -1},    {"modem", -1, -1},
    {"module", -1, -1},    {"monitor", -1, -1},    {"mouse", -1, -1},     {"mux", -1, -1},
    {"namespace", -1, -1}, {"network", -1, -1},    {"nexus", -1, -1},     {"node", -1, -1},
    {"notify", -1, -1},    {"nvram", -1, -1},      {"object", -1, -1},    {"offload", -1, -1},
    {"opcode", -1, -1},    {"overlay", -1, -1},    {"pacer", -1, -1},     {"package", -1, -1},
    {"pager", -1, -1},     {"panel", -1, -1},      {"parser", -1, -1},    {"partition", -1, -1},
    {"path", -1, -1},      {"pci", -1, -1},        {"peer", -1, -1},      {"pending", -1, -1},
    {"phy", -1, -1},       {"pipe", -1, -1},       {"pixel", -1, -1},     {"planner", -1, -1},
    {"plugin", -1, -1},    {"pointer", -1, -1},    {"policy", -1, -1},    {"pool", -1, -1},
    {"power", -1, -1},     {"prefetch", -1, -1},   {"preset", -1, -1},    {"probe", -1, -1},
    {"process", -1, -1},   {"profile", -1, -1},    {"protocol", -1, -1},  {"pulse", -1, -1},
    {"queue", -1, -1},     {"quota", -1, -1},      {"radio", -1, -1},     {"raster", -1, -1},
    {"reader", -1, -1},    {"realm", -1, -1},      {"rebase", -1, -1},    {"record", -1, -1},
    {"redirect", -1, -1},  {"region", -1, -1},     {"relay", -1, -1},     {"remote", -1, -1},
    {"render", -1, -1},    {"replay", -1, -1},     {"request", -1, -1},   {"reset", -1, -1},
    {"resolver", -1, -1},  {"resource", -1, -1},   {"retry", -1, -1},     {"ring", -1, -1},
    {"rollback", -1, -1},  {"root", -1, -1},       {"rpc", -1, -1},       {"rtc", -1, -1},
    {"runtime", -1, -1},   {"scanner", -1, -1},    {"scheduler", -1, -1}, {"screen", -1, -1},
    {"script", -1, -1},    {"security", -1, -1},   {"seed", -1, -1},      {"selector", -1, -1},
    {"sensor", -1, -1},    {"service", -1, -1},    {"session", -1, -1},   {"shader", -1, -1},
    {"shadow", -1, -1},    {"signal", -1, -1},     {"sink", -1, -1},      {"slab", -1, -1},
    {"slot", -1, -1},      {"socket", -1, -1},     {"sound", -1, -1},     {"source", -1, -1},
    {"splice", -1, -1},    {"spool", -1, -1},      {"stack", -1, -1},     {"stager", -1, -1},
    {"storage", -1, -1},   {"stream", -1, -1},     {"stripe", -1, -1},    {"stub", -1, -1},
    {"summary", -1, -1},   {"supervisor", -1, -1}, {"swap", -1, -1},      {"switch", -1, -1},
    {"sync", -1, -1},      {"syslog", -1, -1},     {"table", -1, -1},     {"target", -1, -1},
    {"task", -1, -1},      {"telemetry", -1, -1},  {"template", -1, -1},  {"terminal", -1, -1},
    {"texture", -1, -1},   {"thermal", -1, -1},    {"thread", -1, -1},    {"ticket", -1, -1},
    {"tiler", -1, -1},     {"timer", -1, -1},      {"token", -1, -1},     {"touch", -1, -1},
    {"trace", -1, -1},     {"tracker", -1, -1},    {"translate", -1, -1}, {"transport", -1, -1},
    {"tray", -1, -1},      {"tree", -1, -1},       {"tunnel", -1, -1},    {"uart", -1, -1},
    {"udp", -1, -1},       {"unicode", -1, -1},    {"update", -1, -1},    {"upload", -1, -1},
    {"usb", -1, -1},       {"user", -1, -1},       {"validator", -1, -1}, {"vault", -1, -1},
    {"vector", -1, -1},    {"verifier", -1, -1},   {"video", -1, -1},     {"viewport", -1, -1},
    {"virtio", -1, -1},    {"vsock", -1, -1},      {"wakeup", -1, -1},    {"watchdog", -1, -1},
    {"wave", -1, -1},      {"widget", -1, -1},     {"window", -1, -1},    {"worker", -1, -1},
    {"wrapper", -1, -1},   {"xfer", -1, -1},       {"yield", -1, -1},     {"zone", -1, -1},
};

extern "C" {

// Answers a pointer into the constant table and never null, so callers such as SyslogStart can
// store the result and use it without a check. The caller does not own the entry and must not free
// it.
const LogLevelEntry *Log_MapByLevel(uint32_t level)
{
   // The parameter is unsigned, so one comparison covers both ends of the range. A caller passing
   // -1 arrives here as 4294967295, which is above the maximum and gets the info entry; 23 is the
   // last level that is indexed directly.
   return level <= VLK_LOG_MAX_LEVEL ? &kLevels[level] : &kLevels[VLK_LOG_INFO];
}

// Finds a level by its full name in any letter case. "DEBUG1" passes over "debug", since the whole
// string has to match, and reaches the entry for level 9. The number in a debug name is therefore
// not the level itself: "debug15" is level 23. The name must not be null, because strcasecmp reads
// it at once.
const LogLevelEntry *Log_MapByName(const char *name)
{
   // Iterating by reference matters: the address returned below has to be that of the table entry,
   // not of a loop copy that ends with the iteration.
   for (const LogLevelEntry &entry : kLevels) {
      // Only the name column is compared. Designators could not serve as keys because several
      // levels share one: "In" stands for levels 5, 6 and 7, which is why the line prefix prints
      // the number beside it, as in In(06).
      if (strcasecmp(entry.name, name) == 0) {
         return &entry;
      }
   }
   // Reached for an empty string, for a shortened name such as "warn", and for "none", which has
   // no entry because it stands for -1 rather than a level. Callers have to handle "none"
   // themselves and test for null.
   return nullptr;
}

// Turns a group name into its number, which is the table position plus one. The numbers follow
// from the order of the table, so inserting a group in the middle shifts the number of each later
// group. A linear scan is used, so the lookup does not depend on the entries being sorted.
uint32_t Log_LookupGroupNumber(const char *name)
{
   for (uint32_t i = 0; i < VLK_LOG_NUM_GROUPS; i++) {
      // Case matters here, unlike in Log_MapByName: "acpi" matches but "ACPI" does not.
      if (strcmp(gLogGroups[i].name, name) == 0) {
         // "ac" at index 0 gives 1 and "acpi" at index 1 gives 2, so 0 is never returned. Subtract
         // one to get back to the index in gLogGroups.
         return i + 1;
      }
   }
   // An unknown name gives a number just past the last group, 317 for 316 groups. It is neither
   // zero nor negative, so callers must compare the result with VLK_LOG_NUM_GROUPS before using it
   // as an index.
   return VLK_LOG_NUM_GROUPS + 1;
}

} // extern "C"
