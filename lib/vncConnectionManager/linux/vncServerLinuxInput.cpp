// Input injection of the X11 back end: the slots queue the client's keys and pointer events, the
// "vnc-x11" thread replays them with XTest (relative motion through the uinput pointer when it
// exists), typing Unicode characters the keymap lacks through 25 remap slots on keycodes that
// carry no keysyms (and that nothing else has given keysyms since). With a button-mapping option
// the XTEST pointer is kept left-handed, or a left-handed driver mouse swaps the buttons sent.

#include "vncServerLinuxInt.h"
#include "vncServerLinuxUInput.h"

#include "log.h"
#include "panic.h"
#include "vncPoll.h"
#include "xkeymap.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kInputSourcePath = "lib/vncConnectionManager/linux/vncServerLinuxInput";
// Equal to kSlots on purpose of use: a full batch of 25 different new characters needs at most 25
// slots, so it can run short of keycodes but not of slots. Raising this one alone would break
// that.
constexpr size_t kBatchMax = 25;
constexpr size_t kSlots = 25;
// A slot given another character sooner than this makes flushUnicode put off the keymap change and
// the typing by kRemapDelayUs. With the last use at 10.0 s, reuse at 10.4 s waits 0.1 s more,
// while reuse at 11.2 s goes ahead at once.
constexpr double kSlotReuseSeconds = 1.0;
constexpr int64_t kRemapDelayUs = 100000;
constexpr uint32_t kNeedsShift = 0x1;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr int kDeviceAttempts = 10;
constexpr useconds_t kDeviceRetryUs = 100000;

enum : uint32_t { kKindKey = 0, kKindPointer = 1 };

// For a key, keyType says how to read value: 0 is a scan code, 1 a Unicode code point. A pointer
// event uses only mouse.
struct InputEvent {
   uint32_t kind;
   uint32_t keyType;
   uint32_t value;
   bool down;
   VNCServerOSMouseEvent mouse;
};

struct UnicodeChar {
   uint32_t codePoint;
   KeySym keysym;
   // 0 until a slot or the keymap supplies one; typeUnicode skips characters still at 0.
   uint8_t keycode;
   uint32_t flags;
};

struct UnicodeSlot {
   KeySym keysym;
   uint8_t keycode;
   // 0 means never used, which chooseSlot prefers over any slot that has typed something.
   double lastUse;
   // Holds for one flushUnicode call only; it keeps chooseSlot from taking a slot that another
   // character of the same batch relies on.
   bool inUse;
};

/* Everything below is under the back-end lock. */
struct InputState {
   std::deque<InputEvent> queue;
   std::vector<UnicodeChar> batch;
   // Batches waiting in delayRemappingCB. While it is above 0, VNCServerLinuxProcessEventQueue
   // replays nothing, so later events cannot overtake the delayed characters.
   int delayedPending = 0;
   bool havePosition = false;
   int32_t lastX = 0, lastY = 0;
   // The client's own button mask, used to notice that nothing changed; lastXState is the same
   // state in X button order, without the wheel bits.
   uint16_t lastMask = 0;
   uint16_t lastXState = 0;
   int uinputFd = -1;
};

InputState gInput;
UnicodeSlot gSlots[kSlots]; // for the life of the process

/* The pointers whose button maps the back end keeps or follows. */
struct ButtonDevice {
   const char *name;
   XDevice *device;
   std::vector<unsigned char> map;
   bool initialised;
};

enum { kUInputDevice = 0, kXTestDevice = 1, kDriverMouse = 2 };
ButtonDevice gButtons[3] = {
    {"Velkor UInput pointer", nullptr, {}, false},
    {"Virtual core XTEST pointer", nullptr, {}, false},
    {"VelkorMouse[1]", nullptr, {}, false},
};

// Finds the device by its exact name and opens it for the button-map calls. If several devices
// share the name, the last one listed is used. The initialised flag is set only after every step
// has succeeded, because readButtonMap and leftHanded rely on it before they use device or map.
bool initInputDevice(Display *dpy, ButtonDevice &b)
{
   int count = 0;
   XDeviceInfo *list = XListInputDevices(dpy, &count);
   const XDeviceInfo *found = nullptr;
   for (int i = 0; i < count; i++) {
      if (list[i].name != nullptr && strcmp(list[i].name, b.name) == 0) {
         found = &list[i];
      }
   }
   if (found == nullptr) {
      Warning("VNCServerOS: Failed to get device %s xinfo\n", b.name);
      XFreeDeviceList(list);
      return false;
   }
   int buttons = 0;
   // Class records differ in size, so the next one is reached by adding the current record's
   // length in bytes, not by indexing an array.
   const auto *any = reinterpret_cast<const XAnyClassInfo *>(found->inputclassinfo);
   for (int c = 0; c < found->num_classes; c++) {
      if (any->c_class == ButtonClass) {
         buttons = reinterpret_cast<const XButtonInfo *>(any)->num_buttons;
      }
      any = reinterpret_cast<const XAnyClassInfo *>(reinterpret_cast<const char *>(any) +
                                                    any->length);
   }
   // found points into list, so the id has to be copied out before the list is freed.
   const XID id = found->id;
   XFreeDeviceList(list);
   if (buttons <= 0) {
      Warning("VNCServerOS: Failed to get device %s pointer button numbers\n", b.name);
      return false;
   }
   b.device = XOpenDevice(dpy, id);
   if (b.device == nullptr) {
      Warning("VNCServerOS: Failed to open device %s\n", b.name);
      return false;
   }
   // One entry per button; readButtonMap passes this size to Xlib as the room available for the
   // map.
   b.map.assign(static_cast<size_t>(buttons), 0);
   b.initialised = true;
   Warning("VNCServerOS: Input X Device %s initialized, it has %d buttons\n", b.name, buttons);
   return true;
}

bool readButtonMap(Display *dpy, ButtonDevice &b)
{
   return b.initialised && XGetDeviceButtonMapping(dpy, b.device, b.map.data(),
                                                   static_cast<unsigned int>(b.map.size())) > 0;
}

// Entry i of the map is the logical button that physical button i + 1 produces, so a map starting
// 3, 2, 1 is left-handed. The middle entry is not checked, and a map with fewer than three buttons
// never counts.
bool leftHanded(const ButtonDevice &b)
{
   return b.initialised && b.map.size() >= 3 && b.map[0] == 3 && b.map[2] == 1;
}

/* The X button a state bit is sent as: left and right swap on a left-handed driver mouse. */
unsigned int xButton(unsigned bit)
{
   if (vncServerLinux.useXExtButtonMapping && leftHanded(gButtons[kDriverMouse])) {
      if (bit == 0) {
         return 3;
      }
      if (bit == 2) {
         return 1;
      }
   }
   return bit + 1;
}

Display *display()
{
   return vncServerLinux.display;
}

/* Whether keycode carries no keysym in any column. */
bool keycodeUnused(Display *dpy, int keycode)
{
   int per = 0;
   KeySym *syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(keycode), 1, &per);
   bool unused = true;
   for (int i = 0; syms != nullptr && i < per; i++) {
      unused = unused && syms[i] == NoSymbol;
   }
   if (syms != nullptr) {
      XFree(syms);
   }
   return unused;
}

/* A keycode for a slot: the highest below the maximum that no keysym and no slot uses; 0 none. */
uint8_t freeKeycode(Display *dpy)
{
   int minCode = 0;
   int maxCode = 0;
   XDisplayKeycodes(dpy, &minCode, &maxCode);
   // With a keycode range of 8 to 255 the search starts at 254 and goes down. The slots are
   // checked as well as the keymap because a keycode just handed to a slot still looks unused to
   // the server until applyUnicodeKeymap writes it; the check also saves a round trip.
   for (int k = maxCode - 1; k >= minCode; k--) {
      bool taken = false;
      for (const UnicodeSlot &slot : gSlots) {
         taken = taken || slot.keycode == k;
      }
      if (!taken && keycodeUnused(dpy, k)) {
         return static_cast<uint8_t>(k);
      }
   }
   return 0;
}

// Writes the keysyms of all assigned slots to the server in one request covering the lowest to the
// highest slot keycode. The current mapping of that range is read first and sent back, so keycodes
// lying between the slots keep what they had.
void applyUnicodeKeymap(Display *dpy)
{
   int low = 256;
   int high = -1;
   for (const UnicodeSlot &slot : gSlots) {
      if (slot.keysym != NoSymbol && slot.keycode != 0) {
         low = std::min<int>(low, slot.keycode);
         high = std::max<int>(high, slot.keycode);
      }
   }
   if (high < 0) {
      return;
   }
   const int count = high - low + 1;
   int per = 0;
   KeySym *syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(low), count, &per);
   if (syms == nullptr || per < 1) {
      Log("Failed to remap keysym for unicode input.\n");
      return;
   }
   for (const UnicodeSlot &slot : gSlots) {
      if (slot.keysym != NoSymbol && slot.keycode != 0) {
         // Each keycode owns per consecutive entries and the slot's keysym goes in the first. With
         // low 250, per 7 and a slot on 254, that is index (254 - 250) * 7 = 28.
         syms[static_cast<size_t>(slot.keycode - low) * per] = slot.keysym;
      }
   }
   XChangeKeyboardMapping(dpy, low, per, syms, count);
   XFree(syms);
   // Xlib keeps its own copy of the keymap. This hand-made event makes it drop that copy now,
   // without waiting to read the server's notification, so later keysym lookups see the new
   // mapping.
   XMappingEvent notify;
   memset(&notify, 0, sizeof notify);
   notify.type = MappingNotify;
   notify.display = dpy;
   notify.request = MappingKeyboard;
   notify.first_keycode = low;
   notify.count = count;
   XRefreshKeyboardMapping(&notify);
   XFlush(dpy);
}

// Sends a press and a release for each character in order, wrapped in Shift where the keymap needs
// it, then empties the batch it was given: the shared one, or the delayed copy.
void typeUnicode(Display *dpy, std::vector<UnicodeChar> &batch)
{
   const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
   for (const UnicodeChar &c : batch) {
      if (c.keycode == 0) {
         continue;
      }
      const bool withShift = (c.flags & kNeedsShift) != 0 && shift != 0;
      if (withShift) {
         XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
      }
      XTestFakeKeyEvent(dpy, c.keycode, True, CurrentTime);
      XTestFakeKeyEvent(dpy, c.keycode, False, CurrentTime);
      if (withShift) {
         XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
      }
   }
   XFlush(dpy);
   batch.clear();
}

/* The first keysym of keycode. */
KeySym firstKeysym(Display *dpy, uint8_t keycode)
{
   int per = 0;
   KeySym *syms = XGetKeyboardMapping(dpy, keycode, 1, &per);
   const KeySym first = syms != nullptr && per > 0 ? syms[0] : NoSymbol;
   if (syms != nullptr) {
      XFree(syms);
   }
   return first;
}

/*
 * A slot's keycode stays its own while it carries nothing or the slot's keysym; a keymap loaded
 * since may have given it to the session, and then the slot looks for another.
 */
void checkSlotKeycodes(Display *dpy)
{
   for (UnicodeSlot &slot : gSlots) {
      if (slot.keycode == 0) {
         continue;
      }
      const KeySym first = firstKeysym(dpy, slot.keycode);
      if (first != NoSymbol && first != slot.keysym) {
         // Clearing all three fields turns the slot back into a never-used one, so chooseSlot can
         // find it a new keycode.
         slot.keycode = 0;
         slot.keysym = NoSymbol;
         slot.lastUse = 0;
      }
   }
}

/* The slot holding keysym, marked in use; null when none does. */
UnicodeSlot *slotFor(KeySym keysym, double now)
{
   for (UnicodeSlot &slot : gSlots) {
      if (slot.keysym == keysym && keysym != NoSymbol) {
         slot.inUse = true;
         slot.lastUse = now;
         return &slot;
      }
   }
   return nullptr;
}

/* The keymap's own keycode for c, with its Shift flag; false when it has none. */
bool keymapKeycode(Display *dpy, UnicodeChar &c)
{
   const KeyCode k = XKeysymToKeycode(dpy, c.keysym);
   if (k == 0) {
      Log("Failed to find key code, need remapping, keySym=U%08x\n", c.codePoint);
      return false;
   }
   // Xlib may find the keysym in any column of the keycode, but typeUnicode can only press the key
   // plain or with Shift. So only levels 0 and 1 of the first group are accepted; a character
   // found elsewhere, for example behind AltGr, gets a slot instead.
   if (XkbKeycodeToKeysym(dpy, k, 0, 0) == c.keysym) {
      c.keycode = k;
      return true;
   }
   if (XkbKeycodeToKeysym(dpy, k, 0, 1) == c.keysym) {
      c.keycode = k;
      c.flags |= kNeedsShift;
      return true;
   }
   Log("Failed to check key code.\n");
   return false;
}

/*
 * A slot for a new keysym: the first never used that has or gets a keycode, else the least
 * recently used of those with a keycode not in use in this batch; null when none is left.
 */
UnicodeSlot *chooseSlot(Display *dpy)
{
   for (UnicodeSlot &slot : gSlots) {
      if (slot.inUse || slot.lastUse != 0) {
         continue;
      }
      if (slot.keycode == 0) {
         slot.keycode = freeKeycode(dpy);
      }
      if (slot.keycode != 0) {
         return &slot;
      }
      break; // no keycode is free for any other never-used slot either
   }
   // Reached when every slot has been used or no keycode is free. Slots in use by this batch are
   // passed over, since changing their keysym would alter a character that has been resolved but
   // not yet typed.
   UnicodeSlot *oldest = nullptr;
   for (UnicodeSlot &slot : gSlots) {
      if (!slot.inUse && slot.keycode != 0 &&
          (oldest == nullptr || slot.lastUse < oldest->lastUse)) {
         oldest = &slot;
      }
   }
   return oldest;
}

struct DelayedBatch {
   std::vector<UnicodeChar> batch;
};

// Second half of a delayed flushUnicode. It takes the lock itself and owns data. The count is
// lowered even when the display has gone, or the queue would stay blocked; the final wakeup lets
// the thread go on with the events held back meanwhile.
void delayRemappingCB(void *data)
{
   auto *delayed = static_cast<DelayedBatch *>(data);
   VNCServerLinuxLock();
   if (display() != nullptr) {
      applyUnicodeKeymap(display());
      typeUnicode(display(), delayed->batch);
   }
   gInput.delayedPending--;
   VNCServerLinuxUnlock();
   delete delayed;
   VNCServerLinuxWakeup();
}

// Types the collected characters in two passes. The first resolves each character from an existing
// slot or the keymap and marks the slots it uses; the second gives slots to the rest. The batch is
// empty on return, whether it was typed now or handed to delayRemappingCB.
void flushUnicode()
{
   Display *dpy = display();
   std::vector<UnicodeChar> &batch = gInput.batch;
   const double now = VNCServerLinuxNow();
   for (UnicodeChar &c : batch) {
      char name[16];
      snprintf(name, sizeof name, "U%08x", c.codePoint);
      // Xlib reads "U" and hex digits as a Unicode keysym: U00000041 becomes 0x41 and U00004E2D
      // becomes 0x1004E2D. Control characters have none; they stay at NoSymbol and are not typed.
      c.keysym = XStringToKeysym(name);
      if (c.keysym == NoSymbol) {
         Log("Unsupport unicode U%08x for keyboard input.\n", c.codePoint);
      }
   }
   for (UnicodeSlot &slot : gSlots) {
      slot.inUse = false;
   }
   // Must come before the lookups below, which would otherwise return a keycode that a newly
   // loaded keymap has given to another keysym.
   checkSlotKeycodes(dpy);
   bool remap = false;
   for (UnicodeChar &c : batch) {
      if (c.keysym == NoSymbol) {
         continue;
      }
      const UnicodeSlot *slot = slotFor(c.keysym, now);
      if (slot != nullptr && slot->keycode != 0) {
         c.keycode = slot->keycode;
         // A keycode left empty by a keymap change is written again before typing.
         remap = remap || firstKeysym(dpy, slot->keycode) != c.keysym;
      } else if (!keymapKeycode(dpy, c)) {
         remap = true;
      }
   }
   if (!remap) {
      typeUnicode(dpy, batch);
      return;
   }
   bool delayed = false;
   // Starts only after the whole batch has been through the first pass, so the slots that later
   // characters need are already marked in use and cannot be taken here.
   for (UnicodeChar &c : batch) {
      if (c.keycode != 0 || c.keysym == NoSymbol) {
         continue;
      }
      // Looked up again because an earlier character of this pass may have just been given the
      // slot: the second of two equal new characters shares it.
      UnicodeSlot *slot = slotFor(c.keysym, now);
      if (slot == nullptr) {
         slot = chooseSlot(dpy);
      }
      if (slot == nullptr) {
         // This character and any later ones without a keycode are dropped; those already resolved
         // are still typed.
         Log("KeyEvent buffers are all used.");
         applyUnicodeKeymap(dpy);
         typeUnicode(dpy, batch);
         return;
      }
      // An application may still be translating the keystroke last sent on this keycode, and an
      // immediate change could make it read the new character. The test has to run before lastUse
      // and keysym are overwritten below.
      if (slot->lastUse != 0 && now - slot->lastUse < kSlotReuseSeconds &&
          slot->keysym != c.keysym) {
         delayed = true;
      }
      slot->keysym = c.keysym;
      slot->inUse = true;
      slot->lastUse = now;
      c.keycode = slot->keycode;
   }
   if (delayed) {
      gInput.delayedPending++;
      // The callback gets its own copy, with the keycodes already chosen, and deletes it. The
      // slots already hold their new keysyms, but the server's keymap stays as it was until the
      // callback runs.
      auto *copy = new DelayedBatch{batch};
      VNCPoll_DelayedClientDataInt(delayRemappingCB, kRemapDelayUs, copy,
                                   "VNCServerLinuxUnicodeDelayRemappingCB");
      batch.clear();
      return;
   }
   applyUnicodeKeymap(dpy);
   typeUnicode(dpy, batch);
}

void replayKey(const InputEvent &e)
{
   Display *dpy = display();
   if (e.keyType == 1) {
      // The flush comes before the new character is added, so a batch never grows past kBatchMax.
      // If the flush is delayed, the new character starts the next batch and waits there.
      if (gInput.batch.size() >= kBatchMax) {
         flushUnicode();
      }
      // Only the press is kept, because typeUnicode produces both press and release; the client's
      // release adds nothing.
      if (e.down) {
         gInput.batch.push_back(UnicodeChar{e.value, NoSymbol, 0, 0});
      }
      return;
   }
   if (!gInput.batch.empty()) {
      flushUnicode();
   }
   if (e.keyType != 0) {
      Log("Unsupported keyboard event type %d.\n", static_cast<int>(e.keyType));
      return;
   }
   const int keycode = XKeymap_VScanToKeycode(dpy, static_cast<uint16_t>(e.value));
   if (keycode <= 0) {
      return; // no keycode table: scan codes have nothing to type
   }
   XTestFakeKeyEvent(dpy, static_cast<unsigned int>(keycode), e.down, CurrentTime);
   XFlush(dpy);
   // After these scan codes the LED state is brought up to date, on release as well as on press.
   if (e.value == 0x3A || e.value == 0x45 || e.value == 0x46) {
      VNCServerLinux_UpdateLEDState();
   }
}

void replayPointer(const VNCServerOSMouseEvent &m)
{
   Display *dpy = display();
   VNCServerLinuxState &s = vncServerLinux;
   if (!gInput.batch.empty()) {
      flushUnicode();
   }
   if (m.absolute != 0) {
      // Client coordinates count from the corner of the desktop's bounds, X coordinates from the
      // root window: with bounds.left 1920, a client x of 10 becomes 1930.
      const int32_t x = m.x + s.bounds.left;
      const int32_t y = m.y + s.bounds.top;
      if (!gInput.havePosition || x != gInput.lastX || y != gInput.lastY) {
         XTestFakeMotionEvent(dpy, 0, x, y, CurrentTime);
         gInput.havePosition = true;
         gInput.lastX = x;
         gInput.lastY = y;
      }
   } else if (gInput.uinputFd >= 0) {
      VNCServerLinuxUInputMove(gInput.uinputFd, m.x, m.y);
   } else {
      XTestFakeRelativeMotionEvent(dpy, m.x, m.y, CurrentTime);
   }
   const uint16_t mask = static_cast<uint16_t>(m.buttons);
   // A wheel turn leaves the button mask unchanged, so both wheel fields must be zero before the
   // button step can be skipped.
   if (mask == gInput.lastMask && m.wheel == 0 && m.tiltWheel == 0) {
      XFlush(dpy);
      return;
   }
   gInput.lastMask = mask;
   const uint16_t state = VNCServerLinuxXButtonState(m.buttons, m.wheel, m.tiltWheel);
   constexpr uint16_t kWheelBits = 0x78; // X buttons 4 to 7
   for (unsigned bit = 0; bit < 16; bit++) {
      const uint16_t b = static_cast<uint16_t>(1u << bit);
      // A wheel step has no held state, so it is sent as a full click: state 0x08 presses and
      // releases button 4. Other buttons send only changes: going from 0x4 to 0x0 releases button
      // 3, or button 1 on a left-handed driver mouse.
      if ((kWheelBits & b) != 0) {
         if ((state & b) != 0) {
            XTestFakeButtonEvent(dpy, bit + 1, True, CurrentTime);
            XTestFakeButtonEvent(dpy, bit + 1, False, CurrentTime);
         }
      } else if ((state & b) != (gInput.lastXState & b)) {
         XTestFakeButtonEvent(dpy, xButton(bit), (state & b) != 0, CurrentTime);
      }
   }
   // Leaving the wheel bits out keeps lastXState to buttons that are really held down.
   gInput.lastXState = static_cast<uint16_t>(state & ~kWheelBits);
   XFlush(dpy);
}

void queue(const InputEvent &e)
{
   VNCServerLinuxLock();
   if (!vncServerLinux.exitRequested && vncServerLinux.running) {
      const bool wasEmpty = gInput.queue.empty();
      gInput.queue.push_back(e);
      // A queue that already holds events had its wakeup when the first one arrived, or gets one
      // from delayRemappingCB, so a burst of input writes to the wake descriptor once.
      if (wasEmpty) {
         VNCServerLinuxWakeup();
      }
   }
   VNCServerLinuxUnlock();
}

} // namespace

uint16_t VNCServerLinuxXButtonState(uint32_t mask, int8_t wheel, int8_t tiltWheel)
{
   // The client has right at bit 1 and middle at bit 2, X the other way round. Mask 0x2 (right)
   // becomes 0x4, X button 3; mask 0x4 (middle) becomes 0x2, X button 2.
   uint32_t s = (mask & 0x1) | ((mask & 0x4) >> 1) | ((mask & 0x2) << 1);
   // Only the sign counts: a wheel value of 3 gives one click, just as 1 does.
   if (wheel > 0) {
      s |= 1u << 3;
   } else if (wheel < 0) {
      s |= 1u << 4;
   }
   if (tiltWheel > 0) {
      s |= 1u << 6;
   } else if (tiltWheel < 0) {
      s |= 1u << 5;
   }
   // The extra buttons move up four places to clear the wheel bits: bit 3 becomes bit 7 (button 8)
   // and bit 11 becomes bit 15 (button 16). Bits 12 to 15 land above bit 15 and are cut off by the
   // cast.
   for (unsigned k = 3; k <= 15; k++) {
      if ((mask & (1u << k)) != 0) {
         s |= 1u << (k + 4);
      }
   }
   return static_cast<uint16_t>(s);
}

bool VNCServerLinuxCodePointAcceptable(uint32_t codePoint)
{
   return codePoint <= kMaxCodePoint && (codePoint < 0xD800 || codePoint > 0xDFFF);
}

// Call with the back-end lock held. Consecutive Unicode characters gather in one batch, so a run
// of text needs one keymap change rather than one per character. The batch is typed when it is
// full, when another kind of event follows, or when the queue runs dry.
void VNCServerLinuxProcessEventQueue()
{
   while (!gInput.queue.empty() && gInput.delayedPending == 0) {
      // A copy, because the entry is popped before it is replayed. It is popped only after the
      // flush, so that a delayed flush leaves it at the head of the queue.
      const InputEvent e = gInput.queue.front();
      const bool unicode = e.kind == kKindKey && e.keyType == 1;
      if (!unicode && !gInput.batch.empty()) {
         flushUnicode();
         if (gInput.delayedPending > 0) {
            break; // the entry waits behind the characters typed after the delay
         }
      }
      gInput.queue.pop_front();
      if (e.kind == kKindKey) {
         replayKey(e);
      } else if (e.kind == kKindPointer) {
         replayPointer(e.mouse);
      } else {
         Panic("NOT_REACHED %s:%d\n", kInputSourcePath, __LINE__);
      }
   }
   if (gInput.queue.empty() && gInput.delayedPending == 0 && !gInput.batch.empty()) {
      flushUnicode();
   }
}

void VNCServerLinuxInputInit()
{
   VNCServerLinuxState &s = vncServerLinux;
   if (s.useUInputRelativeMotion) {
      gInput.uinputFd = VNCServerLinuxCreateUInputPointerDevice();
      if (gInput.uinputFd < 0) {
         Panic("VNCServerLinux: Failed to create UInput device\n");
      }
      Warning("VNCServerLinux: UInput device '%s' created successfully\n", "Velkor UInput pointer");
      XSync(s.display, False);
   }
   if (s.useUInputButtonMapping || s.useXExtButtonMapping) {
      bool found = false;
      // The device may not be listed by the X server yet, so each of the 10 tries is preceded by a
      // 0.1 s sleep. After about a second without success the process ends.
      for (int attempt = 0; attempt < kDeviceAttempts && !found; attempt++) {
         usleep(kDeviceRetryUs);
         found = VNCServerLinuxGetInputDeviceInfo();
      }
      if (!found) {
         Panic("VNCServerLinux: Failed to get input device info\n");
      }
   }
}

bool VNCServerLinuxGetInputDeviceInfo()
{
   VNCServerLinuxState &s = vncServerLinux;
   // The driver-mouse option takes precedence: with it set, neither the uinput nor the XTEST
   // pointer is opened.
   if (s.useXExtButtonMapping) {
      return initInputDevice(s.display, gButtons[kDriverMouse]);
   }
   if (!s.useUInputButtonMapping && !s.useUInputRelativeMotion) {
      return true;
   }
   if (gInput.uinputFd >= 0 && !initInputDevice(s.display, gButtons[kUInputDevice])) {
      return false;
   }
   return initInputDevice(s.display, gButtons[kXTestDevice]);
}

// For the XTEST pointer the map is read on each call and written only when it is not left-handed,
// so a map changed by someone else is put back. For the driver mouse it is only read, which
// refreshes the copy that xButton consults.
void VNCServerLinuxCheckButtonMapping()
{
   VNCServerLinuxState &s = vncServerLinux;
   Display *dpy = s.display;
   if (!gButtons[kXTestDevice].initialised && !gButtons[kDriverMouse].initialised) {
      Warning("VNCServerOS: XTEST/XExt device not initialized yet\n");
   }
   if (s.useUInputButtonMapping) {
      ButtonDevice &b = gButtons[kXTestDevice];
      if (readButtonMap(dpy, b) && !leftHanded(b) && b.map.size() >= 3) {
         Log("VNCServerOS: Setting to left-handed mouse mapping directly, original "
             "buttonMap[0]=%d, buttonMap[2]=%d\n",
             b.map[0], b.map[2]);
         b.map[0] = 3;
         b.map[2] = 1;
         XSetDeviceButtonMapping(dpy, b.device, b.map.data(), static_cast<int>(b.map.size()));
         XFlush(dpy);
      }
   } else if (s.useXExtButtonMapping) {
      readButtonMap(dpy, gButtons[kDriverMouse]);
   }
}

void VNCServerLinuxInputExit()
{
   VNCServerLinuxXInputExit();
   VNCServerLinuxUInputDestroy(gInput.uinputFd);
   gInput.uinputFd = -1;
   for (ButtonDevice &b : gButtons) {
      // Once the X connection is lost no request can be sent on it, so the devices are just
      // forgotten.
      if (b.device != nullptr && vncServerLinuxXFatal.load() == 0) {
         XCloseDevice(vncServerLinux.display, b.device);
      }
      b.device = nullptr;
      b.map.clear();
      b.initialised = false;
   }
}

void VNCServerLinuxFreeInputQueue()
{
   // The slots' keycodes belong to the X server of this session.
   for (UnicodeSlot &slot : gSlots) {
      slot = UnicodeSlot{};
   }
   // delayedPending is left as it is: a callback still outstanding lowers it itself, and zeroing
   // it here would take it to -1.
   gInput.queue.clear();
   gInput.batch.clear();
   // Makes the next absolute event send its motion whatever lastX and lastY still hold.
   gInput.havePosition = false;
   gInput.lastMask = 0;
   gInput.lastXState = 0;
}

void VNCServerLinux_InjectMouseEvent(const VNCServerOSMouseEvent *event)
{
   InputEvent e{};
   e.kind = kKindPointer;
   memcpy(&e.mouse, event, sizeof e.mouse);
   queue(e);
}

void VNCServerLinux_InjectKeyboardEvent(uint32_t keyType, uint32_t value, bool down)
{
   // Checked before queueing, so surrogates such as 0xD800 and values above 0x10FFFF never reach a
   // batch. Unknown key types do pass, and replayKey logs and drops them.
   if (keyType == 1 && !VNCServerLinuxCodePointAcceptable(value)) {
      Log("Unsupport unicode U%08x for keyboard input.\n", value);
      return;
   }
   InputEvent e{};
   e.kind = kKindKey;
   e.keyType = keyType;
   e.value = value;
   e.down = down;
   queue(e);
}

bool VNCServerLinux_IsKeyTypeSupported(uint32_t keyType)
{
   return keyType == 0 || keyType == 1;
}

void VNCServerLinux_SetKeyboardLEDState(uint32_t /*leds*/)
{
   VNCServerLinuxState &s = vncServerLinux;
   VNCServerLinuxLock();
   if (!s.ledWarningGiven) {
      s.ledWarningGiven = true;
      Warning("Linux server does not support to set keyboard state.\n");
   }
   VNCServerLinuxUnlock();
}

void VNCServerLinux_SetKeyboardLocaleList(const VNCServerOSLocale * /*locales*/, uint32_t /*count*/)
{
}

void VNCServerLinux_ProcessTouchData(const void * /*touchData*/)
{
   Panic("NOT_REACHED %s:%d\n", kInputSourcePath, __LINE__);
}

bool VNCServerLinux_IsTouchSupported()
{
   return false;
}

void VNCServerLinux_ProcessPenData(const void * /*penData*/)
{
   Panic("NOT_REACHED %s:%d\n", kInputSourcePath, __LINE__);
}

bool VNCServerLinux_IsPenInjectionSupported()
{
   return false;
}
