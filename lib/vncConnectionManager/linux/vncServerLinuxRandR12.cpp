// Screen layouts through RandR 1.2 outputs, CRTCs and autofit modes.

#include "vncServerLinuxRandR12.h"

#include "vncServerLinuxCvt.h"

#include "log.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Applies a screen layout by building it up in passes, and reads the current one back. A pass
// takes a snapshot of the server, turns all CRTCs off, prepares a mode per screen, resizes the
// root window and then lights the outputs one by one. Snapshots are rebuilt between steps, while a
// request record carries the modes created so far. If a screen fails at the first rate, its rate
// is lowered and the whole pass runs again. Autofit modes that no output shows are removed at the
// end, whether or not the layout succeeded.
constexpr float kFirstRate = 58.0f;
// Fallback for a single screen whose mode was refused at the first rate; half the refresh rate
// needs roughly half the pixel clock.
constexpr float kSecondRate = 29.0f;
constexpr unsigned long kModeFlags = RR_HSyncPositive | RR_VSyncPositive;
// Pixel clocks are rounded up to a multiple of this before a mode is created.
constexpr uint64_t kClockStepHz = 10000;
constexpr uint32_t kDefaultDpi = 96;
constexpr uint32_t kMaxReported = VNC_SERVEROS_MAX_SCREENS;
// Large enough for the longest autofit name: a 12-character prefix, three numbers of up to 10
// digits, three separators and 56 characters of output name make 101, plus the terminator.
constexpr size_t kModeNameSize = 128;

unsigned long gSequence; // requests made, for the log

struct Output {
   // Owned by the RandR12Info holding this entry and freed in its destructor; copies of an Output
   // do not own it.
   XRROutputInfo *info;
   RROutput id;
   int crtc; // index into the CRTC list, -1 for none
   RRMode mode;
};

/* What one step of a request knows of the server; built anew for every step. */
struct RandR12Info {
   Display *display = nullptr;
   XRRScreenResources *resources = nullptr;
   // Same order and length as resources->crtcs, so one index serves both lists; Output::crtc
   // depends on that.
   std::vector<XRRCrtcInfo *> crtcs;
   std::vector<Output> outputs;
   uint32_t dpiX = kDefaultDpi;
   uint32_t dpiY = kDefaultDpi;
   // Root window size when the pass began, kept so that a failed resize can be reverted.
   uint32_t previousWidth = 0;
   uint32_t previousHeight = 0;
   int eventBase = 0;
   int errorBase = 0;
   // True as soon as one output, connected or not, has a virtual name. Tall screens then get a
   // tall mode instead of a rotated wide one.
   bool virtualOutputs = false;

   RandR12Info() = default;
   // The destructor frees raw Xlib pointers, so a copy would free them twice.
   RandR12Info(const RandR12Info &) = delete;
   RandR12Info &operator=(const RandR12Info &) = delete;
   ~RandR12Info()
   {
      // Also runs when getInfo gives up halfway, so the lists may be partly filled and resources
      // may be null.
      for (XRRCrtcInfo *c : crtcs) {
         XRRFreeCrtcInfo(c);
      }
      for (Output &o : outputs) {
         XRRFreeOutputInfo(o.info);
      }
      if (resources != nullptr) {
         XRRFreeScreenResources(resources);
      }
   }
};

using InfoPtr = std::unique_ptr<RandR12Info>;

/* A mode created during one request. */
struct CreatedMode {
   RRMode id;
   // The rate is the whole number that appears in the mode's name, not the float it was made from.
   uint32_t width, height, rate;
   std::string output;
};

/* What lives for a whole request, across its steps. */
struct Request {
   Display *display;
   int screen;
   Window root;
   uint32_t dpi;
   // Lets matchMode find modes that were created after the current snapshot was read and so are
   // absent from its list.
   std::vector<CreatedMode> created;
   std::vector<std::pair<RROutput, RRMode>> added; // output modes added during the request
};

bool nameIsVirtual(const char *name)
{
   unsigned int n = 0;
   char extra = 0;
   // Exactly one conversion means the number ends the name: "Virtual1" gives 1 and matches,
   // "Virtual1x" gives 2 because of the trailing character, and "HDMI-1" gives 0.
   return sscanf(name, "Virtual%u%c", &n, &extra) == 1;
}

void freeInfo(InfoPtr &info)
{
   info.reset();
}

/* With probe the server looks for output changes first (slow); without it, what it knows. */
InfoPtr getInfo(Display *display, Window root, bool probe = true)
{
   static const char *const kName = "RandR12GetInfo";
   auto info = std::make_unique<RandR12Info>();
   info->display = display;
   if (!XRRQueryExtension(display, &info->eventBase, &info->errorBase)) {
      Warning("%s: XRRQueryExtension failed.\n", kName);
   }
   info->resources = probe ? XRRGetScreenResources(display, root)
                           : XRRGetScreenResourcesCurrent(display, root);
   if (info->resources == nullptr) {
      return nullptr;
   }
   XRRScreenResources *res = info->resources;
   for (int i = 0; i < res->noutput; i++) {
      XRROutputInfo *o = XRRGetOutputInfo(display, res, res->outputs[i]);
      if (o == nullptr) {
         Warning("%s: Missing output. %d\n", kName, i);
         return nullptr;
      }
      // Tested before unconnected outputs are dropped, so these count for the flag too.
      if (nameIsVirtual(o->name)) {
         info->virtualOutputs = true;
      }
      if (o->connection != RR_Connected) {
         XRRFreeOutputInfo(o);
         continue;
      }
      // Only connected outputs are kept, so positions in this list differ from those in the
      // server's list; the id is stored for that reason.
      info->outputs.push_back(Output{o, res->outputs[i], -1, None});
   }
   if (!info->outputs.empty() && res->ncrtc == 0) {
      Warning("%s: Crtc (%d) / Output (%d) number mismatch.\n", kName, res->ncrtc,
              static_cast<int>(info->outputs.size()));
      return nullptr;
   }
   for (int c = 0; c < res->ncrtc; c++) {
      XRRCrtcInfo *crtc = XRRGetCrtcInfo(display, res, res->crtcs[c]);
      if (crtc == nullptr) {
         return nullptr;
      }
      // Added even if no output takes it, which keeps the index c valid for both CRTC lists.
      info->crtcs.push_back(crtc);
      bool given = false;
      // Each CRTC goes to the first output in its possible list that has none yet. If CRTCs 0 and
      // 1 both allow outputs A and B in that order, 0 takes A, and 1 passes over A and takes B.
      for (int p = 0; p < crtc->npossible && !given; p++) {
         for (Output &o : info->outputs) {
            if (o.crtc < 0 && o.id == crtc->possible[p]) {
               o.crtc = c;
               o.mode = crtc->mode;
               given = true;
               break;
            }
         }
      }
   }
   // One connected output without a CRTC invalidates the whole snapshot, as with three connected
   // outputs and two CRTCs. Later code can thus use o.crtc as an index without checking it.
   for (const Output &o : info->outputs) {
      if (o.crtc < 0) {
         Warning("%s: Crtc (%d) / Output (%d) number mismatch.\n", kName, res->ncrtc,
                 static_cast<int>(info->outputs.size()));
         return nullptr;
      }
   }
   return info;
}

uint32_t dpiOf(int pixels, int mm)
{
   // Some servers report no physical size, and the division below needs a positive one.
   if (mm <= 0) {
      return kDefaultDpi;
   }
   // For example, 1920 pixels over 508 mm give 96. A result that rounds to 0 is replaced by the
   // default, because setScreenSize divides by this value.
   const auto dpi = static_cast<uint32_t>(std::lround(pixels * 25.4 / mm));
   return dpi == 0 ? kDefaultDpi : dpi;
}

/* The DPI of the request (or of the screen) and the screen's size before the change. */
void getDpi(RandR12Info *info, const Request &req)
{
   static const char *const kName = "RandR12GetDpi";
   // These macros read Xlib's cached size and not the server's, so the result is the old size only
   // as long as no resize has been taken in.
   const int w = DisplayWidth(req.display, req.screen);
   const int h = DisplayHeight(req.display, req.screen);
   info->previousWidth = static_cast<uint32_t>(w);
   info->previousHeight = static_cast<uint32_t>(h);
   // A requested DPI applies to both axes; 0 means to derive each axis from the screen's pixels
   // and millimetres.
   if (req.dpi != 0) {
      info->dpiX = info->dpiY = req.dpi;
   } else {
      info->dpiX = dpiOf(w, DisplayWidthMM(req.display, req.screen));
      info->dpiY = dpiOf(h, DisplayHeightMM(req.display, req.screen));
   }
   Log("%s: original width:%u, original height:%u, DPI: %u %u\n", kName, info->previousWidth,
       info->previousHeight, info->dpiX, info->dpiY);
}

/* Turns off every CRTC but those of the outputs below `from`. */
bool crtcDisable(RandR12Info *info, size_t from)
{
   static const char *const kName = "RandR12CrtcDisable";
   // A failure does not stop the loop: the remaining CRTCs are still turned off and the result is
   // reported at the end.
   bool ok = true;
   for (size_t c = 0; c < info->crtcs.size(); c++) {
      bool kept = false;
      for (size_t o = 0; o < from && o < info->outputs.size(); o++) {
         kept = kept || info->outputs[o].crtc == static_cast<int>(c);
      }
      if (kept) {
         continue;
      }
      // Mode None with an empty output list is how RandR switches a CRTC off.
      if (XRRSetCrtcConfig(info->display, info->resources, info->resources->crtcs[c], CurrentTime,
                           0, 0, None, RR_Rotate_0, nullptr, 0) != RRSetConfigSuccess) {
         Warning("%s: Failed to disable crtc %d\n", kName, static_cast<int>(c));
         ok = false;
      }
   }
   for (size_t o = from; o < info->outputs.size(); o++) {
      info->outputs[o].mode = None;
   }
   return ok;
}

bool outputLists(const RandR12Info &info, const Request &req, const Output &o, RRMode mode)
{
   for (int m = 0; m < o.info->nmode; m++) {
      if (o.info->modes[m] == mode) {
         return true;
      }
   }
   (void)info;
   // The output's own list dates from the snapshot, so modes attached since then are looked up in
   // the request.
   return std::find(req.added.begin(), req.added.end(), std::make_pair(o.id, mode)) !=
          req.added.end();
}

void addOutputMode(const RandR12Info &info, Request &req, const Output &o, RRMode mode)
{
   // Skips the request to the server when the output has the mode already, and records each
   // addition so that the next lookup sees it.
   if (!outputLists(info, req, o, mode)) {
      XRRAddOutputMode(req.display, o.id, mode);
      req.added.emplace_back(o.id, mode);
   }
}

/* Finds or creates the autofit mode of width x height at rate for output o; None when neither. */
RRMode matchMode(RandR12Info *info, Request &req, const Output &o, uint32_t width, uint32_t height,
                 float rate)
{
   static const char *const kName = "RandR12MatchMode";
   Log("%s: Trying to find a mode for resolution %dx%d@%2.2f on %s.\n", kName,
       static_cast<int>(width), static_cast<int>(height), static_cast<double>(rate), o.info->name);
   // Drops the fraction, so 58.0 becomes 58, the form used in mode names and in the created list.
   const auto r = static_cast<uint32_t>(rate);
   const size_t nameLength = strlen(o.info->name);
   XRRScreenResources *res = info->resources;
   // Looks first at the modes the server had when the snapshot was taken, then at those created
   // during this request, and creates one only if both searches fail.
   for (int m = 0; m < res->nmode; m++) {
      const XRRModeInfo &mode = res->modes[m];
      uint32_t w = 0;
      uint32_t h = 0;
      uint32_t mr = 0;
      char out[kModeNameSize];
      if (mode.width == width && mode.height == height &&
          RandR12ParseAutofitName(mode.name, &w, &h, &mr, out, sizeof out) && mr == r &&
          strncmp(out, o.info->name, nameLength) == 0) {
         Log("%s: Found existing autofit mode. Mode name is %s\n", kName, mode.name);
         // A mode can exist on the server without being attached to this output, and a CRTC can
         // use it for the output only once it is.
         addOutputMode(*info, req, o, mode.id);
         return mode.id;
      }
   }
   for (const CreatedMode &c : req.created) {
      if (c.width == width && c.height == height && c.rate == r && c.output == o.info->name) {
         addOutputMode(*info, req, o, c.id);
         char name[kModeNameSize];
         RandR12AutofitName(name, sizeof name, width, height, r, o.info->name);
         Log("%s: Found a recent autofit mode. Mode name is %s\n", kName, name);
         return c.id;
      }
   }

   char name[kModeNameSize];
   RandR12AutofitName(name, sizeof name, width, height, r, o.info->name);
   int32_t hss = 0;
   int32_t hse = 0;
   int32_t ht = 0;
   int32_t vss = 0;
   int32_t vse = 0;
   int32_t vt = 0;
   uint64_t clock = 0;
   cvtGetTimings(static_cast<int32_t>(width), static_cast<int32_t>(height), &hss, &hse, &ht, &vss,
                 rate, &vse, &vt, &clock);
   // Integer rounding up: 148503200 becomes 148510000, while an exact multiple stays unchanged.
   clock = (clock + kClockStepHz - 1) / kClockStepHz * kClockStepHz;
   XRRModeInfo *mode = XRRAllocModeInfo(name, static_cast<int>(strlen(name)));
   if (mode == nullptr) {
      return None;
   }
   mode->width = width;
   mode->height = height;
   mode->dotClock = clock;
   mode->hSyncStart = static_cast<unsigned int>(hss);
   mode->hSyncEnd = static_cast<unsigned int>(hse);
   mode->hTotal = static_cast<unsigned int>(ht);
   mode->hSkew = 0;
   mode->vSyncStart = static_cast<unsigned int>(vss);
   mode->vSyncEnd = static_cast<unsigned int>(vse);
   mode->vTotal = static_cast<unsigned int>(vt);
   mode->modeFlags = kModeFlags;
   const RRMode id = XRRCreateMode(req.display, req.root, mode);
   XRRFreeModeInfo(mode);
   if (id == None) {
      return None;
   }
   // Recorded twice: here for finding the mode by size, rate and output, and in added for knowing
   // that the output lists it.
   req.created.push_back(CreatedMode{id, width, height, r, o.info->name});
   XRRAddOutputMode(req.display, o.id, id);
   req.added.emplace_back(o.id, id);
   Log("%s: Set up a new mode. Mode name is %s\n", kName, name);
   return id;
}

/* Removes autofit modes from the outputs that do not show them; destroys the unused ones. */
void deleteModes(const Request &req)
{
   static const char *const kName = "RandR12DeleteModes";
   // Reads the server's present state without probing, because the caller's snapshot may be older
   // than the modes and CRTC settings that decide what is in use.
   XRRScreenResources *res = XRRGetScreenResourcesCurrent(req.display, req.root);
   if (res == nullptr) {
      return;
   }
   struct Seen {
      XRROutputInfo *info;
      RROutput id;
      RRMode shows;
   };
   std::vector<Seen> outputs;
   for (int i = 0; i < res->noutput; i++) {
      XRROutputInfo *o = XRRGetOutputInfo(req.display, res, res->outputs[i]);
      if (o == nullptr) {
         continue;
      }
      // Stays None for an output without a CRTC, so none of the modes counts as shown by it.
      RRMode shows = None;
      if (o->crtc != None) {
         XRRCrtcInfo *c = XRRGetCrtcInfo(req.display, res, o->crtc);
         if (c != nullptr) {
            shows = c->mode;
            XRRFreeCrtcInfo(c);
         }
      }
      outputs.push_back(Seen{o, res->outputs[i], shows});
   }
   for (int m = 0; m < res->nmode; m++) {
      const XRRModeInfo &mode = res->modes[m];
      uint32_t w = 0;
      uint32_t h = 0;
      uint32_t r = 0;
      char out[kModeNameSize];
      // The name is the filter: modes that do not parse as autofit names are left alone.
      if (!RandR12ParseAutofitName(mode.name, &w, &h, &r, out, sizeof out)) {
         continue;
      }
      bool used = false;
      for (const Seen &o : outputs) {
         // An output showing the mode keeps it and saves it from destruction, but the loop goes on
         // so that other outputs listing it still lose it.
         if (o.shows == mode.id) {
            used = true;
            continue;
         }
         for (int k = 0; k < o.info->nmode; k++) {
            if (o.info->modes[k] == mode.id) {
               Log("%s: Deleting mode %s.\n", kName, mode.name);
               XRRDeleteOutputMode(req.display, o.id, mode.id);
               break;
            }
         }
      }
      // Comes after the detaching above, since RandR refuses to destroy a mode that an output or
      // CRTC still uses.
      if (!used) {
         Log("%s: Destroying mode %s.\n", kName, mode.name);
         XRRDestroyMode(req.display, mode.id);
      }
   }
   for (Seen &o : outputs) {
      XRRFreeOutputInfo(o.info);
   }
   XRRFreeScreenResources(res);
}

/* Sets output index's CRTC to a mode of width x height at (x, y); false when it cannot. */
bool setupOutput(RandR12Info *info, Request &req, size_t index, int x, int y, float rate,
                 uint32_t width, uint32_t height)
{
   static const char *const kName = "RandR12SetupOutput";
   Output &o = info->outputs[index];
   // A 1080x1920 screen on a physical output uses a 1920x1080 mode turned by 90 degrees; on a
   // virtual output it gets a 1080x1920 mode without rotation.
   const bool rotated = !info->virtualOutputs && height > width;
   const RRMode mode = rotated ? matchMode(info, req, o, height, width, rate)
                               : matchMode(info, req, o, width, height, rate);
   const RRCrtc crtc = info->resources->crtcs[o.crtc];
   // Used for the log line only; the text stays when no mode was found.
   char name[kModeNameSize] = "NULL";
   if (mode != None) {
      RandR12AutofitName(name, sizeof name, rotated ? height : width, rotated ? width : height,
                         static_cast<uint32_t>(rate), o.info->name);
   }
   Log("%s: Setting up (%s) RandR Crtc %d. %dx%d-%2.2fHz@%d,%d: \"%s\"\n", kName,
       rotated ? "rotated" : "non-rotated", static_cast<int>(crtc), static_cast<int>(width),
       static_cast<int>(height), static_cast<double>(rate), x, y, name);
   if (mode != None) {
      RROutput id = o.id;
      if (XRRSetCrtcConfig(req.display, info->resources, crtc, CurrentTime, x, y, mode,
                           rotated ? RR_Rotate_90 : RR_Rotate_0, &id, 1) == RRSetConfigSuccess) {
         o.mode = mode;
         return true;
      }
   }
   // Reached both when there was no mode and when the server refused the CRTC configuration.
   deleteModes(req);
   return false;
}

/* Sizes the root window and takes in the server's screen-change events. */
void setScreenSize(const RandR12Info &info, const Request &req, uint32_t width, uint32_t height)
{
   // The physical size is computed back from the DPI, so that clients deriving the DPI get the
   // wanted value: 1920 pixels at 96 give 508 mm, and 1080 give 286.
   const int mmW = static_cast<int>(std::lround(width * 25.4 / info.dpiX));
   const int mmH = static_cast<int>(std::lround(height * 25.4 / info.dpiY));
   Log("%s: Setting screenSize to %d %d %d %d\n", "RandR12SetSizeVerify", static_cast<int>(width),
       static_cast<int>(height), mmW, mmH);
   // Events must be selected before the resize, or the server would not send this client the
   // notification for it.
   XRRSelectInput(req.display, req.root, RRScreenChangeNotifyMask);
   XRRSetScreenSize(req.display, req.root, static_cast<int>(width), static_cast<int>(height), mmW,
                    mmH);
   // Waits until the server has handled the resize, so its events are already queued when the loop
   // below looks for them without blocking.
   XSync(req.display, False);
   bool received = false;
   XEvent event;
   while (XCheckTypedEvent(req.display, info.eventBase + RRScreenChangeNotify, &event)) {
      Log("%s: Updating display configuration...\n", "RandR12SetSizeVerify");
      // Brings Xlib's cached screen size up to date. Without it DisplayWidth and DisplayHeight
      // would keep the old values and attempt would judge the resize as failed.
      XRRUpdateConfiguration(&event);
      Log("%s: Display configuration updated\n", "RandR12SetSizeVerify");
      received = true;
   }
   XRRSelectInput(req.display, req.root, 0);
   // Just a warning: attempt compares the sizes itself and decides from that.
   if (!received) {
      Warning("%s: Received no size change events.\n", "RandR12SetSizeVerify");
   }
}

/* Makes output the primary one (None clears it); whether the server took it. */
bool setPrimary(const Request &req, RROutput output)
{
   XRRSetOutputPrimary(req.display, req.root, output);
   // The set request returns no status, so the value is read back to learn whether it took effect.
   return XRRGetOutputPrimary(req.display, req.root) == output;
}

/* The size a screen's output shows: swapped for tall screens on outputs that rotate. */
void outputSize(const RandR12Info &info, const VelkorXineramaScreen &s, uint32_t *w, uint32_t *h)
{
   // The same rule as in setupOutput; the two have to agree, or the mode prepared before the
   // resize is not the one looked up when the screen is placed.
   const bool rotated = !info.virtualOutputs && s.height > s.width;
   *w = rotated ? s.height : s.width;
   *h = rotated ? s.width : s.height;
}

// Failed ends the request, while Again asks for a new pass because a screen's rate was lowered.
enum class Outcome { Done, Failed, Again };

/* Sets up screen i at its position, with its primary; Again after a first failure at 58 Hz. */
Outcome placeScreen(RandR12Info *info, Request &req, const VelkorXineramaScreen *screens, size_t i,
                    std::vector<float> &rates, int32_t primary)
{
   static const char *const kName = "RandR12_SetTopology";
   const VelkorXineramaScreen &s = screens[i];
   if (!setupOutput(info, req, i, s.x, s.y, rates[i], s.width, s.height)) {
      // Exact float comparison works here because the entries are only ever assigned from the two
      // rate constants. A screen already at the second rate fails for good.
      if (rates[i] == kFirstRate) {
         rates[i] = kSecondRate;
         return Outcome::Again;
      }
      Warning("%s: Setup display %d failed\n", kName, static_cast<int>(i));
      return Outcome::Failed;
   }
   // A server that will not accept the primary output is tolerated as long as the primary can be
   // cleared. An index matching no placed screen, such as -1, leaves the primary at None.
   if (static_cast<int32_t>(i) == primary && !setPrimary(req, info->outputs[i].id)) {
      Warning("%s: Setting the primary output failed.\n", kName);
      if (!setPrimary(req, None)) {
         Warning("%s: Setup the primary output to None failed\n", kName);
         return Outcome::Failed;
      }
   }
   return Outcome::Done;
}

Outcome attempt(Request &req, uint32_t count, const VelkorXineramaScreen *screens,
                uint32_t totalWidth, uint32_t totalHeight, std::vector<float> &rates,
                int32_t primary)
{
   static const char *const kName = "RandR12_SetTopology";
   InfoPtr info = getInfo(req.display, req.root);
   if (info == nullptr) {
      Warning("%s: Setup info struct failed.\n", kName);
      return Outcome::Failed;
   }
   getDpi(info.get(), req);
   // All CRTCs go off before the resize, since RandR rejects a root size that an active CRTC would
   // not fit into.
   if (!crtcDisable(info.get(), 0)) {
      return Outcome::Failed;
   }
   XRRSetOutputPrimary(req.display, req.root, None);

   // Screens beyond the number of connected outputs are not placed: three screens on two outputs
   // set up the first two.
   const size_t placed = std::min<size_t>(count, info->outputs.size());
   for (size_t i = 0; i < placed; i++) {
      uint32_t w = 0;
      uint32_t h = 0;
      outputSize(*info, screens[i], &w, &h);
      // Called for its effect: the modes are created and attached before the root window changes,
      // and placeScreen finds them again later. A None at the second rate is left for placeScreen
      // to report.
      if (matchMode(info.get(), req, info->outputs[i], w, h, rates[i]) == None &&
          rates[i] == kFirstRate) {
         rates[i] = kSecondRate;
         deleteModes(req);
         matchMode(info.get(), req, info->outputs[i], w, h, rates[i]);
      }
   }

   // Carried over by hand, because the snapshot holding them is released before the next one is
   // read.
   const uint32_t previousWidth = info->previousWidth;
   const uint32_t previousHeight = info->previousHeight;
   freeInfo(info);
   // The outputs were probed a moment ago: read the modes just made without probing again.
   info = getInfo(req.display, req.root, false);
   if (info == nullptr) {
      Warning("%s: Setup info struct failed.\n", kName);
      return Outcome::Failed;
   }
   getDpi(info.get(), req);
   info->previousWidth = previousWidth;
   info->previousHeight = previousHeight;
   setScreenSize(*info, req, totalWidth, totalHeight);

   // Reads the cache that setScreenSize has just refreshed, so this shows what the server really
   // applied.
   const auto width = static_cast<uint32_t>(DisplayWidth(req.display, req.screen));
   const auto height = static_cast<uint32_t>(DisplayHeight(req.display, req.screen));
   if (width != totalWidth || height != totalHeight) {
      // The old size is restored only if the screen ended up at some third size; if nothing
      // changed there is nothing to undo.
      if (width != previousWidth || height != previousHeight) {
         setScreenSize(*info, req, previousWidth, previousHeight);
      }
      Warning("%s: Failed setting new framebuffer size.\n", kName);
      return Outcome::Failed;
   }

   Log("%s: Setting up root display.\n", kName);
   // The value placed means that no screen sits at (0,0); it also keeps the search going until the
   // first match.
   size_t origin = placed;
   for (size_t i = 0; i < placed && origin == placed; i++) {
      if (screens[i].x == 0 && screens[i].y == 0) {
         origin = i;
      }
   }
   if (origin < placed) {
      const Outcome o = placeScreen(info.get(), req, screens, origin, rates, primary);
      if (o != Outcome::Done) {
         return o;
      }
   } else {
      Log("%s: No display found at (0,0).\n", kName);
   }
   Log("%s: Setting up %d displays.\n", kName, static_cast<int>(count));
   for (size_t i = 0; i < placed; i++) {
      // The screen at the origin was placed ahead of the others. With no such screen, origin
      // equals placed and this never skips one.
      if (i == origin) {
         continue;
      }
      const Outcome o = placeScreen(info.get(), req, screens, i, rates, primary);
      if (o != Outcome::Done) {
         return o;
      }
   }
   // Spares the CRTCs of the first count outputs. With two screens on CRTCs 0 and 1 of four, it
   // turns off 2 and 3.
   if (!crtcDisable(info.get(), count)) {
      Warning("%s: Failed to disable remaining CRTCs\n", kName);
      return Outcome::Failed;
   }
   return Outcome::Done;
}

} // namespace

void RandR12AutofitName(char *out, size_t outSize, uint32_t width, uint32_t height, uint32_t rate,
                        const char *output)
{
   // For instance "vlk-autofit-1920x1080-58-HDMI-1". The output name comes last because it may
   // contain dashes itself, and it is cut after 56 characters.
   snprintf(out, outSize, "vlk-autofit-%ux%u-%u-%.56s", width, height, rate, output);
}

bool RandR12ParseAutofitName(const char *name, uint32_t *width, uint32_t *height, uint32_t *rate,
                             char *output, size_t outputSize)
{
   static const char kPrefix[] = "vlk-autofit-";
   if (name == nullptr || strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) {
      return false;
   }
   const char *p = name + sizeof kPrefix - 1;
   int used = 0;
   unsigned int w = 0;
   unsigned int h = 0;
   unsigned int r = 0;
   // The %n is not part of the count of 3, so used staying 0 reveals a missing last dash, as in
   // "1920x1080-58". For "1920x1080-58-HDMI-1" it is 13, where the output name begins; an empty
   // name is refused. The digit test rejects the leading blank or sign that %u would accept.
   if (sscanf(p, "%ux%u-%u-%n", &w, &h, &r, &used) != 3 || used == 0 || p[used] == '\0' ||
       !isdigit(static_cast<unsigned char>(p[0]))) {
      return false;
   }
   const char *rest = p + used;
   // The name must fit with its terminator. The caller's variables are written only after this
   // check, so a refused name leaves them untouched.
   if (strlen(rest) >= outputSize) {
      return false;
   }
   strcpy(output, rest);
   *width = w;
   *height = h;
   *rate = r;
   return true;
}

bool RandR12_SetTopology(Display *display, int screen, Window root, uint32_t count,
                         const VelkorXineramaScreen *screens, uint32_t totalWidth,
                         uint32_t totalHeight, uint32_t dpi, int32_t primary)
{
   static const char *const kName = "RandR12_SetTopology";
   Log("%s: New request. Sequence is %lu\n", kName, gSequence++);
   int minW = 0;
   int minH = 0;
   int maxW = 0;
   int maxH = 0;
   // Checked before anything is changed, so a size outside the server's range leaves the present
   // layout alone.
   if (!XRRGetScreenSizeRange(display, root, &minW, &minH, &maxW, &maxH) ||
       totalWidth < static_cast<uint32_t>(minW) || totalWidth > static_cast<uint32_t>(maxW) ||
       totalHeight < static_cast<uint32_t>(minH) || totalHeight > static_cast<uint32_t>(maxH)) {
      Warning("%s: Invalid size request.\n", kName);
      return false;
   }
   Request req{display, screen, root, dpi, {}, {}};
   // Each screen has its own rate, so one that needs the fallback does not slow down the others.
   std::vector<float> rates(count, kFirstRate);
   Outcome outcome = Outcome::Again;
   // Each repeat lowers one screen to the second rate, so this ends.
   for (uint32_t pass = 0; pass <= count && outcome == Outcome::Again; pass++) {
      // Two screens allow up to three passes: one for each lowering and a last one with both at
      // the second rate.
      outcome = attempt(req, count, screens, totalWidth, totalHeight, rates, primary);
   }
   Log("%s: Deleting unused autofit modes.\n", kName);
   deleteModes(req);
   XSync(display, False);
   // Running out of passes with Again counts as failure.
   return outcome == Outcome::Done;
}

bool RandR12_GetTopology(Display *display, int screen, Window root, uint32_t *count,
                         VNCServerOSScreen *screens)
{
   *count = 0;
   InfoPtr info = getInfo(display, root);
   if (info == nullptr) {
      Warning("%s: Setup info struct failed.\n", "RandR12_GetTopology");
      return false;
   }
   // The DPI of 0 makes getDpi work from the screen's reported physical size.
   const Request req{display, screen, root, 0, {}, {}};
   getDpi(info.get(), req);
   for (const Output &o : info->outputs) {
      // The caller's array must have room for kMaxReported entries; further outputs are not
      // reported.
      if (*count >= kMaxReported) {
         break;
      }
      const XRRCrtcInfo *c = info->crtcs[static_cast<size_t>(o.crtc)];
      // Layouts fill the outputs from the first one up, so the first output without a picture ends
      // the list.
      if (c->mode == None || c->width == 0 || c->height == 0) {
         break;
      }
      VNCServerOSScreen &s = screens[(*count)++];
      s = VNCServerOSScreen{};
      s.left = c->x;
      s.top = c->y;
      // Right and bottom are exclusive: a screen at x 1920 that is 1280 wide ends at 3200.
      s.right = c->x + static_cast<int32_t>(c->width);
      s.bottom = c->y + static_cast<int32_t>(c->height);
      // One value per screen, so the horizontal DPI is reported for both axes.
      s.dpi = info->dpiX;
   }
   return true;
}
