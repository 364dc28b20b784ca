// Input injection of the X11 back end on Xvfb: scan codes, Unicode characters through the remap
// slots, pointer motion, buttons and wheels seen by a window of the test's own; the LED word
// after Caps Lock against `xset q`; the pointer against `xdotool getmouselocation`; the keycode
// tables against the keycodes of `xkbcomp -xkb`; language detection after `setxkbmap`; the
// uinput pointer through a recording stand-in for the device.

#include "serverOSHarness.h"
#include "xServer.h"

#include "vncServerLinuxInt.h"
#include "vncServerLinuxUInput.h"
#include "xkeymap.h"
#include "xkeymapInt.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <linux/uinput.h>

#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(InputTablesTest, ClientButtonsBecomeXButtons)
{
   const struct {
      uint32_t mask;
      int8_t wheel, tilt;
      uint16_t state;
   } cases[] = {
       {0x1, 0, 0, 0x1},      // left: button 1
       {0x4, 0, 0, 0x2},      // middle: button 2
       {0x2, 0, 0, 0x4},      // right: button 3
       {0, 1, 0, 0x8},        // wheel up: button 4
       {0, -1, 0, 0x10},      // wheel down: button 5
       {0, 0, -1, 0x20},      // left tilt: button 6
       {0, 0, 1, 0x40},       // right tilt: button 7
       {0x8, 0, 0, 0x80},     // mask bit 3: button 8
       {0x800, 0, 0, 0x8000}, // mask bit 11: button 16
       {0x1000, 0, 0, 0},     // mask bit 12 has no X button
       {0x7, 5, -3, 0x2f},    // everything at once
   };
   for (const auto &c : cases) {
      EXPECT_EQ(VNCServerLinuxXButtonState(c.mask, c.wheel, c.tilt), c.state) << c.mask;
   }
}

TEST(InputTablesTest, CodePointsBeyondUnicodeAndSurrogatesAreRefused)
{
   const struct {
      uint32_t cp;
      bool ok;
   } cases[] = {{0x41, true},     {0xE9, true},      {0xD7FF, true},
                {0xD800, false},  {0xDFFF, false},   {0xE000, true},
                {0x10FFFF, true}, {0x110000, false}, {0xFFFFFFFF, false}};
   for (const auto &c : cases) {
      EXPECT_EQ(VNCServerLinuxCodePointAcceptable(c.cp), c.ok) << std::hex << c.cp;
   }
}

TEST(XKeymapTest, KeycodeTablesHoldTheNamedKeys)
{
   const uint16_t *evdev = XKeymapEvdevTable();
   const uint16_t *xkb = XKeymapXkbTable();
   const struct {
      int keycode;
      uint16_t evdev, xkb;
   } cases[] = {
       {9, 0x01, 0x01},  {36, 0x1C, 0x1C},    {91, 0x53, 0x53},    {94, 0x56, 0x56},
       {96, 0x58, 0x58}, {104, 0x11C, 0x150}, {108, 0x138, 0x11C}, {110, 0x147, 0x100},
       {119, 0x153, 0},  {127, 0x100, 0},     {133, 0x15B, 0x7D},  {115, 0x14F, 0x15B},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(evdev[c.keycode], c.evdev) << c.keycode;
      EXPECT_EQ(xkb[c.keycode], c.xkb) << c.keycode;
   }
}

// A keyboard of a few keycodes, two columns each.
std::vector<KeySym> keyboard(std::initializer_list<std::pair<KeySym, KeySym>> keys)
{
   std::vector<KeySym> v;
   for (const auto &k : keys) {
      v.push_back(k.first);
      v.push_back(k.second);
   }
   return v;
}

TEST(XKeymapTest, LanguageDetectorsInTheirOrder)
{
   const std::pair<KeySym, KeySym> usKey = {XK_grave, XK_asciitilde};
   const std::pair<KeySym, KeySym> alt = {XK_Alt_L, XK_Meta_L};
   const std::pair<KeySym, KeySym> meta = {XK_Meta_L, NoSymbol};
   const struct {
      std::vector<KeySym> syms;
      const char *language;
   } cases[] = {
       {keyboard({usKey, alt}), "us101"},
       {keyboard({usKey, alt, meta}), "us104"},
       {keyboard({{XK_ssharp, XK_question}, alt}), "de101"},
       {keyboard({{XK_twosuperior, XK_threesuperior}, {XK_mu, XK_sterling}}), "be101"},
       {keyboard({{XK_twosuperior, XK_threesuperior}}), ""}, // one pair is not enough
       {keyboard({{XK_section, XK_degree}, {XK_egrave, XK_udiaeresis}}), "chfr101"},
       {keyboard({{XK_section, XK_degree}, {XK_udiaeresis, XK_egrave}}), "chde101"},
       {keyboard({{XK_asterisk, XK_mu}}), "fr101"},
       {keyboard({{XK_Zenkaku_Hankaku, XK_Kanji}}), "jp106"},
       {keyboard({{XK_Zenkaku_Hankaku, XK_Kanji}, usKey}), "us101"},
       {keyboard({{XK_Muhenkan, NoSymbol}, {XK_Alt_L, NoSymbol}, meta}), "jp109"},
       {keyboard({{XK_section, XK_onehalf}}), "se101"},
       {keyboard({{XK_a, XK_A}}), ""},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(XKeymapDetectLanguage(c.syms.data(), static_cast<int>(c.syms.size() / 2), 2),
                c.language);
   }
}

// A window of the test's own that holds the focus and logs what reaches it.
class Target {
 public:
   explicit Target(const std::string &name)
   {
      dpy_ = XOpenDisplay(name.c_str());
      if (dpy_ == nullptr) {
         return;
      }
      XSetWindowAttributes a{};
      a.override_redirect = True;
      a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask | StructureNotifyMask;
      win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 600, 600, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
      XMapRaised(dpy_, win_);
      XSync(dpy_, False);
      XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
      XSync(dpy_, False);
      collect(200);
   }
   ~Target()
   {
      if (dpy_ != nullptr) {
         XCloseDisplay(dpy_);
      }
   }
   Target(const Target &) = delete;
   Target &operator=(const Target &) = delete;

   // The events of the next ms milliseconds.
   std::vector<XEvent> collect(int ms)
   {
      std::vector<XEvent> out;
      const double end = sostest::steadySeconds() + ms / 1000.0;
      while (sostest::steadySeconds() < end) {
         while (XPending(dpy_) > 0) {
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type == MappingNotify) {
               XRefreshKeyboardMapping(&e.xmapping);
            }
            out.push_back(e);
         }
         pollfd p = {ConnectionNumber(dpy_), POLLIN, 0};
         poll(&p, 1, 10);
      }
      return out;
   }

   // The text the key presses among events type (with their modifier state).
   std::string typed(const std::vector<XEvent> &events)
   {
      std::string text;
      for (XEvent e : events) {
         if (e.type == KeyPress) {
            char buf[8] = {};
            KeySym sym = NoSymbol;
            const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
            if (IsModifierKey(sym)) {
               continue;
            }
            // Xlib allocates the names of Unicode keysyms for good: name them here instead.
            char name[16];
            snprintf(name, sizeof name, "<U%04lX>", sym & 0xffffff);
            text += n > 0 ? std::string(buf, n) : std::string(name);
         }
      }
      return text;
   }

   Display *dpy_ = nullptr;
   Window win_ = None;
};

class InputTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_TRUE(x.startXvfb({"-screen", "0", "1280x800x24"}));
      h.init(x.display());
      target = std::make_unique<Target>(x.display());
      ASSERT_NE(target->dpy_, nullptr);
   }
   void TearDown() override
   {
      target.reset();
      h.exit();
   }

   // Pumps the poll loop (where delayed remappings run) while collecting the target's events.
   std::vector<XEvent> events(int ms)
   {
      std::vector<XEvent> all;
      for (int t = 0; t < ms; t += 50) {
         h.pump(25);
         std::vector<XEvent> more = target->collect(25);
         all.insert(all.end(), more.begin(), more.end());
      }
      return all;
   }

   void key(uint32_t type, uint32_t value)
   {
      h.os.InjectKeyboardEvent(type, value, true);
      h.os.InjectKeyboardEvent(type, value, false);
   }

   void mouse(uint8_t absolute, int32_t x0, int32_t y0, uint32_t buttons, int8_t wheel = 0)
   {
      VNCServerOSMouseEvent m{};
      m.absolute = absolute;
      m.x = x0;
      m.y = y0;
      m.buttons = buttons;
      m.wheel = wheel;
      h.os.InjectMouseEvent(&m);
   }

   xtest::XServer x;
   sostest::Harness h;
   std::unique_ptr<Target> target;
};

TEST_F(InputTest, ScanCodesAndUnicodeCharactersAreTyped)
{
   const struct {
      uint32_t type;
      uint32_t value;
      const char *text;
   } cases[] = {
       {0, 0x1E, "a"},                            // VScan of the A key
       {0, 0x02, "1"},                            // the 1 key
       {1, 'A', "A"},                             // a shifted level: Shift is held around it
       {1, 0xE9, "\xe9"},                         // not on the keymap: typed through a remap slot
       {1, 0x20AC, "<U20AC>"}, {1, 0x110000, ""}, // beyond Unicode: refused
       {1, 0xD800, ""},                           // a surrogate: refused
   };
   for (const auto &c : cases) {
      key(c.type, c.value);
      EXPECT_EQ(target->typed(events(400)), c.text) << std::hex << c.value;
   }
}

TEST_F(InputTest, RemapSlotsTakeOnlyKeycodesWithoutKeysyms)
{
   int minCode = 0;
   int maxCode = 0;
   XDisplayKeycodes(target->dpy_, &minCode, &maxCode);
   int per = 0;
   KeySym *before = XGetKeyboardMapping(target->dpy_, static_cast<KeyCode>(minCode),
                                        maxCode - minCode + 1, &per);
   ASSERT_NE(before, nullptr);
   for (uint32_t cp : {0xE9u, 0xF1u, 0x263Au}) {
      key(1, cp);
   }
   events(500);
   int per2 = 0;
   KeySym *after = XGetKeyboardMapping(target->dpy_, static_cast<KeyCode>(minCode),
                                       maxCode - minCode + 1, &per2);
   ASSERT_NE(after, nullptr);
   ASSERT_EQ(per, per2);
   int changed = 0;
   for (int k = 0; k <= maxCode - minCode; k++) {
      bool hadSymbols = false;
      bool differs = false;
      for (int c = 0; c < per; c++) {
         hadSymbols = hadSymbols || before[k * per + c] != NoSymbol;
         differs = differs || before[k * per + c] != after[k * per + c];
      }
      if (differs) {
         changed++;
         EXPECT_FALSE(hadSymbols) << "keycode " << (k + minCode) << " was the session's";
      }
   }
   EXPECT_EQ(changed, 3);
   XFree(before);
   XFree(after);
}

TEST_F(InputTest, ASlotReusedWithinASecondDelaysTheKeysBehindIt)
{
   // Characters the keymap lacks fill every slot that gets a keycode (25, or as many keycodes as
   // carry no keysyms); the next one takes the least recently used slot again at once, so its
   // remapping waits, and the scan code queued after it waits too.
   int minCode = 0;
   int maxCode = 0;
   XDisplayKeycodes(target->dpy_, &minCode, &maxCode);
   int per = 0;
   KeySym *map = XGetKeyboardMapping(target->dpy_, static_cast<KeyCode>(minCode),
                                     maxCode - minCode + 1, &per);
   ASSERT_NE(map, nullptr);
   uint32_t free = 0;
   for (int k = minCode; k < maxCode; k++) {
      bool empty = true;
      for (int c = 0; c < per; c++) {
         empty = empty && map[(k - minCode) * per + c] == NoSymbol;
      }
      free += empty;
   }
   XFree(map);
   const uint32_t slots = std::min<uint32_t>(free, 25);
   ASSERT_GE(slots, 2u);
   auto presses = [this](int ms) {
      std::vector<unsigned> keycodes;
      for (XEvent e : events(ms)) {
         KeySym sym = NoSymbol;
         char buf[8];
         if (e.type == KeyPress) {
            XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
            if (!IsModifierKey(sym)) {
               keycodes.push_back(e.xkey.keycode);
            }
         }
      }
      return keycodes;
   };
   for (uint32_t cp = 0x100; cp < 0x100 + slots; cp++) {
      key(1, cp);
   }
   const std::vector<unsigned> first = presses(600);
   ASSERT_EQ(first.size(), slots) << "every slot took one character";
   key(1, 0x100 + slots);
   key(0, 0x1E);
   const std::vector<unsigned> second = presses(800);
   const unsigned a = XKeysymToKeycode(target->dpy_, XK_a);
   const std::vector<unsigned> want = {first[0], a};
   EXPECT_EQ(second, want) << "the least recently used slot, then the scan code behind it";
}

TEST_F(InputTest, PointerMotionButtonsAndWheels)
{
   mouse(1, 100, 200, 0x1);
   std::vector<XEvent> got = events(400);
   bool moved = false;
   bool pressed = false;
   for (const XEvent &e : got) {
      moved =
          moved || (e.type == MotionNotify && e.xmotion.x_root == 100 && e.xmotion.y_root == 200);
      pressed = pressed || (e.type == ButtonPress && e.xbutton.button == 1);
   }
   EXPECT_TRUE(moved);
   EXPECT_TRUE(pressed);
   EXPECT_NE(x.run("xdotool getmouselocation").find("x:100 y:200"), std::string::npos);

   // The same position again moves nothing; releasing the button releases button 1 only.
   mouse(1, 100, 200, 0);
   got = events(300);
   std::vector<unsigned> released;
   for (const XEvent &e : got) {
      EXPECT_NE(e.type, MotionNotify);
      if (e.type == ButtonRelease) {
         released.push_back(e.xbutton.button);
      }
   }
   EXPECT_EQ(released, std::vector<unsigned>{1});

   // Wheels click buttons 4 and 5, and nothing is left pressed.
   const struct {
      int8_t wheel;
      unsigned button;
   } wheels[] = {{1, 4}, {-1, 5}};
   for (const auto &w : wheels) {
      mouse(1, 100, 200, 0, w.wheel);
      std::vector<std::pair<int, unsigned>> seen;
      for (const XEvent &e : events(300)) {
         if (e.type == ButtonPress || e.type == ButtonRelease) {
            seen.emplace_back(e.type, e.xbutton.button);
         }
      }
      const std::vector<std::pair<int, unsigned>> want = {{ButtonPress, w.button},
                                                          {ButtonRelease, w.button}};
      EXPECT_EQ(seen, want) << int(w.wheel);
   }
   mouse(1, 100, 200, 0);
   for (const XEvent &e : events(200)) {
      EXPECT_NE(e.type, ButtonRelease) << "a wheel leaves nothing to release";
   }

   // Relative motion without the uinput pointer goes through XTest.
   mouse(0, 5, -7, 0);
   events(200);
   EXPECT_NE(x.run("xdotool getmouselocation").find("x:105 y:193"), std::string::npos);
}

TEST_F(InputTest, CapsLockTurnsTheLedOnAndTellsTheClients)
{
   const size_t from = h.noteCount();
   key(0, 0x3A);
   EXPECT_TRUE(h.waitNote(VNC_SERVEROS_LED_STATE, from, 3000));
   uint32_t leds = 0;
   h.os.GetKeyboardLEDState(&leds);
   EXPECT_EQ(leds, 4u) << "Caps Lock alone";
   EXPECT_NE(x.run("xset q | grep -o 'Caps Lock: *on'"), "");
   key(0, 0x3A);
   events(200);
}

TEST_F(InputTest, LocalPointerMovesAreReported)
{
   const size_t from = h.noteCount();
   // Another client moves the pointer (as a local device would).
   XTestFakeMotionEvent(target->dpy_, 0, 321, 123, CurrentTime);
   XSync(target->dpy_, False);
   ASSERT_TRUE(h.waitNote(VNC_SERVEROS_CURSOR_POSITION, from, 3000));
   int32_t px = 0;
   int32_t py = 0;
   EXPECT_TRUE(h.waitFor(
       [&] {
          h.os.GetCursorPosition(&px, &py);
          return px == 321 && py == 123;
       },
       3000))
       << px << "," << py;
}

// The keycodes of the server's keymap by key name, from `xkbcomp -xkb`.
std::map<std::string, int> xkbKeycodes(const xtest::XServer &x)
{
   std::map<std::string, int> names;
   std::istringstream in(x.run("xkbcomp -xkb " + x.display() + " - 2>/dev/null"));
   std::string line;
   while (std::getline(in, line)) {
      char name[16] = {};
      int code = 0;
      if (sscanf(line.c_str(), " <%15[^>]> = %d;", name, &code) == 2) {
         names[name] = code;
      }
   }
   return names;
}

TEST_F(InputTest, EvdevScanCodesLandOnTheServersKeys)
{
   const std::map<std::string, int> names = xkbKeycodes(x);
   ASSERT_FALSE(names.empty());
   const struct {
      uint16_t vscan;
      const char *key;
   } cases[] = {
       {0x01, "ESC"},   {0x02, "AE01"},  {0x0E, "BKSP"},  {0x0F, "TAB"},   {0x10, "AD01"},
       {0x1C, "RTRN"},  {0x1D, "LCTL"},  {0x1E, "AC01"},  {0x2A, "LFSH"},  {0x2B, "BKSL"},
       {0x39, "SPCE"},  {0x3A, "CAPS"},  {0x3B, "FK01"},  {0x45, "NMLK"},  {0x46, "SCLK"},
       {0x52, "KP0"},   {0x56, "LSGT"},  {0x57, "FK11"},  {0x58, "FK12"},  {0x11C, "KPEN"},
       {0x11D, "RCTL"}, {0x135, "KPDV"}, {0x138, "RALT"}, {0x147, "HOME"}, {0x148, "UP"},
       {0x14B, "LEFT"}, {0x14D, "RGHT"}, {0x150, "DOWN"}, {0x153, "DELE"}, {0x100, "PAUS"},
       {0x15B, "LWIN"}, {0x15D, "COMP"},
   };
   for (const auto &c : cases) {
      const auto it = names.find(c.key);
      ASSERT_NE(it, names.end()) << c.key;
      EXPECT_EQ(XKeymap_VScanToKeycode(target->dpy_, c.vscan), it->second) << c.key;
   }
   // Every scan code of the table lands on a key the server names.
   std::map<int, bool> named;
   for (const auto &n : names) {
      named[n.second] = true;
   }
   const uint16_t *evdev = XKeymapEvdevTable();
   for (int k = 0; k < 256; k++) {
      if (evdev[k] != 0) {
         EXPECT_TRUE(named.count(XKeymap_VScanToKeycode(target->dpy_, evdev[k])))
             << std::hex << evdev[k];
      }
   }
}

TEST(XKeymapXvfbTest, LanguagesDetectedAfterSetxkbmap)
{
   xtest::XServer x;
   ASSERT_TRUE(x.startXvfb({"-screen", "0", "800x600x24"}));
   sostest::Harness h;
   h.set("xkeymap.noKeycodeMap", "TRUE");
   Display *d = XOpenDisplay(x.display().c_str());
   ASSERT_NE(d, nullptr);
   const struct {
      const char *setxkbmap;
      const char *language;
   } cases[] = {
       {"us", "us101"},
       {"de", "de101"},
       {"fr", "fr101"},
       {"-model jp106 -layout jp", "jp106"},
   };
   for (const auto &c : cases) {
      x.run(std::string("setxkbmap ") + c.setxkbmap);
      XSync(d, False);
      XEvent e;
      while (XPending(d) > 0) {
         XNextEvent(d, &e);
         if (e.type == MappingNotify) {
            XRefreshKeyboardMapping(&e.xmapping);
         }
      }
      // No keymap files exist here: the language is found, its file is not.
      EXPECT_FALSE(XKeymap_PowerOn(true, true, d));
      EXPECT_EQ(XKeymapLanguage(), c.language) << c.setxkbmap;
      EXPECT_EQ(XKeymap_VScanToKeycode(d, 0x1E), -1) << "no keycode table";
   }
   h.set("xkeymap.noKeycodeMap", "FALSE");
   EXPECT_TRUE(XKeymap_PowerOn(true, true, d));
   EXPECT_EQ(XKeymap_VScanToKeycode(d, 0x11C), 104) << "evdev rules";
   XCloseDisplay(d);
}

// The uinput device as a recording of the calls made to it.
struct UInputRecord {
   static UInputRecord &get()
   {
      static UInputRecord r;
      return r;
   }
   // The calls come from the back end's thread.
   std::mutex mutex;
   std::vector<std::pair<unsigned long, unsigned long>> ioctls;
   std::vector<std::vector<uint8_t>> writes;
   std::vector<std::string> opened;
   bool closed = false;

   std::vector<std::vector<uint8_t>> writesSoFar()
   {
      std::lock_guard<std::mutex> hold(mutex);
      return writes;
   }

   static int open(const char *path, int)
   {
      std::lock_guard<std::mutex> hold(get().mutex);
      get().opened.push_back(path);
      return 77;
   }
   static int ioctl(int, unsigned long request, unsigned long arg)
   {
      std::lock_guard<std::mutex> hold(get().mutex);
      get().ioctls.emplace_back(request, arg);
      return 0;
   }
   static ssize_t write(int, const void *data, size_t length)
   {
      const auto *p = static_cast<const uint8_t *>(data);
      std::lock_guard<std::mutex> hold(get().mutex);
      get().writes.emplace_back(p, p + length);
      return static_cast<ssize_t>(length);
   }
   static int close(int)
   {
      std::lock_guard<std::mutex> hold(get().mutex);
      get().closed = true;
      return 0;
   }
};

TEST(UInputTest, TheRelativePointerDeviceAndItsEvents)
{
   xtest::XServer x;
   ASSERT_TRUE(x.startXvfb({"-screen", "0", "800x600x24"}));
   UInputRecord &r = UInputRecord::get();
   {
      std::lock_guard<std::mutex> hold(r.mutex);
      r.ioctls.clear();
      r.writes.clear();
      r.opened.clear();
      r.closed = false;
   }
   const VNCServerLinuxUInputOps ops = {UInputRecord::open, UInputRecord::ioctl,
                                        UInputRecord::write, UInputRecord::close};
   VNCServerLinux_SetUInputOps(&ops);
   sostest::Harness h;
   h.set("mksVNCServer.useUInputRelativeMotion", "TRUE");
   h.init(x.display());
   std::unique_lock<std::mutex> setupSeen(r.mutex); // the device is made before init returns
   ASSERT_EQ(r.opened, std::vector<std::string>{"/dev/uinput"});
   const std::vector<std::pair<unsigned long, unsigned long>> setup = {
       {UI_SET_EVBIT, EV_KEY}, {UI_SET_KEYBIT, BTN_LEFT}, {UI_SET_EVBIT, EV_REL},
       {UI_SET_RELBIT, REL_X}, {UI_SET_RELBIT, REL_Y},    {UI_DEV_CREATE, 0}};
   EXPECT_EQ(r.ioctls, setup);
   ASSERT_EQ(r.writes.size(), 1u);
   ASSERT_EQ(r.writes[0].size(), 1116u);
   uinput_user_dev dev;
   memcpy(&dev, r.writes[0].data(), sizeof dev);
   EXPECT_STREQ(dev.name, "Velkor UInput pointer");
   EXPECT_EQ(dev.id.bustype, 3);
   EXPECT_EQ(dev.id.vendor, 1);
   EXPECT_EQ(dev.id.product, 1);
   EXPECT_EQ(dev.id.version, 1);
   EXPECT_EQ(dev.ff_effects_max, 0u);
   setupSeen.unlock();

   VNCServerOSMouseEvent m{};
   m.x = 12;
   m.y = -34;
   h.os.InjectMouseEvent(&m);
   EXPECT_TRUE(h.waitFor([&] { return r.writesSoFar().size() >= 4; }, 3000));
   h.exit();
   ASSERT_EQ(r.writes.size(), 4u);
   const struct {
      uint16_t type, code;
      int32_t value;
   } want[] = {{EV_REL, REL_X, 12}, {EV_REL, REL_Y, -34}, {EV_SYN, SYN_REPORT, 0}};
   for (size_t i = 0; i < 3; i++) {
      ASSERT_EQ(r.writes[i + 1].size(), 24u);
      input_event ev;
      memcpy(&ev, r.writes[i + 1].data(), sizeof ev);
      EXPECT_EQ(ev.time.tv_sec, 0);
      EXPECT_EQ(ev.time.tv_usec, 0);
      EXPECT_EQ(ev.type, want[i].type);
      EXPECT_EQ(ev.code, want[i].code);
      EXPECT_EQ(ev.value, want[i].value);
   }
   EXPECT_EQ(r.ioctls.back(), (std::pair<unsigned long, unsigned long>{UI_DEV_DESTROY, 0}));
   EXPECT_TRUE(r.closed);
   VNCServerLinux_SetUInputOps(nullptr);
   h.set("mksVNCServer.useUInputRelativeMotion", "FALSE");
}

} // namespace

namespace {

TEST(ButtonMapTest, TheXTestPointerIsKeptLeftHanded)
{
   xtest::XServer x;
   ASSERT_TRUE(x.startXvfb({"-screen", "0", "800x600x24"}));
   const std::string device = "'Virtual core XTEST pointer'";
   ASSERT_EQ(x.run("xinput get-button-map " + device).rfind("1 2 3", 0), 0u);
   sostest::Harness h;
   h.set("mksVNCServer.useUInputButtonMapping", "TRUE");
   h.init(x.display());
   std::string map;
   EXPECT_TRUE(h.waitFor(
       [&] {
          map = x.run("xinput get-button-map " + device);
          return map.rfind("3 2 1", 0) == 0;
       },
       4000))
       << map;
   // Set back by hand, it is made left-handed again at the next tick.
   x.run("xinput set-button-map " + device + " 1 2 3");
   EXPECT_TRUE(h.waitFor(
       [&] {
          map = x.run("xinput get-button-map " + device);
          return map.rfind("3 2 1", 0) == 0;
       },
       4000))
       << map;
   h.exit();
   h.set("mksVNCServer.useUInputButtonMapping", "FALSE");
}

TEST(ButtonMapDeathTest, AMissingDriverMouseEndsTheStart)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
       {
          xtest::XServer server;
          if (server.startXvfb({"-screen", "0", "640x480x24"})) {
             sostest::Harness h;
             h.set("mksVNCServer.useXExtButtonMapping", "TRUE");
             h.init(server.display());
          }
       },
       "Failed to get input device info");
}

} // namespace
