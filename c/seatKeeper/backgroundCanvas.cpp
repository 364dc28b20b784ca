#include "backgroundCanvas.h"

#include "agentLog.h"

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <vector>

namespace {

constexpr unsigned int kBusyCursorGlyph = 150;

std::atomic<int> gStopCanvas{0};

struct CanvasArgs {
   std::string display;
   std::string picture;
};

struct ScreenCanvas {
   Window root = 0;
   int width = 0;
   int height = 0;
   cairo_surface_t *surface = nullptr;
   cairo_t *context = nullptr;
};

void releaseDrawing(ScreenCanvas &canvas)
{
   if (canvas.context != nullptr) {
      cairo_destroy(canvas.context);
      canvas.context = nullptr;
   }
   if (canvas.surface != nullptr) {
      cairo_surface_destroy(canvas.surface);
      canvas.surface = nullptr;
   }
}

// A surface and a context of the screen's size on its root window.
void makeDrawing(Display *display, int screen, ScreenCanvas &canvas)
{
   releaseDrawing(canvas);
   canvas.surface = cairo_xlib_surface_create(display, canvas.root,
                                              DefaultVisual(display, screen), canvas.width,
                                              canvas.height);
   if (canvas.surface == nullptr || cairo_surface_status(canvas.surface) != CAIRO_STATUS_SUCCESS) {
      LogError("Create xlib window surface failed.\n");
      releaseDrawing(canvas);
      return;
   }
   canvas.context = cairo_create(canvas.surface);
   if (canvas.context == nullptr || cairo_status(canvas.context) != CAIRO_STATUS_SUCCESS) {
      LogError("Create cairo context failed.\n");
      releaseDrawing(canvas);
   }
}

void paint(Display *display, ScreenCanvas &canvas, cairo_surface_t *picture)
{
   if (picture == nullptr || canvas.context == nullptr) {
      return;
   }
   const int x = centredOffset(canvas.width, cairo_image_surface_get_width(picture));
   const int y = centredOffset(canvas.height, cairo_image_surface_get_height(picture));
   cairo_set_source_surface(canvas.context, picture, x, y);
   cairo_paint(canvas.context);
   cairo_surface_flush(canvas.surface);
   XFlush(display);
}

void runCanvas(const CanvasArgs &args)
{
   Display *display = XOpenDisplay(args.display.c_str());
   if (display == nullptr) {
      LogError("Open X display failed.\n");
      return;
   }
   LogInfo("Open display: %s.\n", args.display.c_str());
   const int screens = ScreenCount(display);
   if (screens < 0) {
      LogError("Get screen count failed.\n");
      XCloseDisplay(display);
      return;
   }
   std::vector<ScreenCanvas> canvases(static_cast<size_t>(screens));
   const Cursor busy = XCreateFontCursor(display, kBusyCursorGlyph);
   for (int s = 0; s < screens; s++) {
      canvases[s].root = RootWindow(display, s);
      XDefineCursor(display, canvases[s].root, busy);
   }
   LogInfo("Start rendering the logo image\n");
   cairo_surface_t *picture = cairo_image_surface_create_from_png(args.picture.c_str());
   if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS) {
      LogError("Create image surface failed.\n");
      cairo_surface_destroy(picture);
      picture = nullptr;
   }
   for (int s = 0; s < screens; s++) {
      XSelectInput(display, canvases[s].root, StructureNotifyMask | ExposureMask);
      if (picture != nullptr) {
         canvases[s].width = DisplayWidth(display, s);
         canvases[s].height = DisplayHeight(display, s);
         makeDrawing(display, s, canvases[s]);
         paint(display, canvases[s], picture);
      }
   }
   XFlush(display);
   while (gStopCanvas.load() == 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (picture == nullptr) {
         continue;
      }
      if (event.type == Expose && event.xexpose.count == 0) {
         for (ScreenCanvas &canvas : canvases) {
            if (canvas.root == event.xexpose.window) {
               paint(display, canvas, picture);
            }
         }
      } else if (event.type == ConfigureNotify) {
         LogInfo("Received resize event from X Client, size: %dx%d\n", event.xconfigure.width,
                 event.xconfigure.height);
         for (int s = 0; s < screens; s++) {
            ScreenCanvas &canvas = canvases[s];
            if (canvas.root == event.xconfigure.window) {
               canvas.width = event.xconfigure.width;
               canvas.height = event.xconfigure.height;
            }
            XClearWindow(display, canvas.root);
            makeDrawing(display, s, canvas);
            paint(display, canvas, picture);
         }
      }
   }
   for (ScreenCanvas &canvas : canvases) {
      releaseDrawing(canvas);
   }
   if (picture != nullptr) {
      cairo_surface_destroy(picture);
   }
   XFreeCursor(display, busy);
   XCloseDisplay(display);
}

void *canvasRoutine(void *arg)
{
   CanvasArgs *args = static_cast<CanvasArgs *>(arg);
   runCanvas(*args);
   delete args;
   return nullptr;
}

} // namespace

int centredOffset(int outer, int inner)
{
   return (outer - inner) / 2;
}

void startCanvasThread(const std::string &displayName)
{
   startCanvasThreadWith(displayName, kCanvasPicture);
}

void startCanvasThreadWith(const std::string &displayName, const std::string &picturePath)
{
   gStopCanvas.store(0);
   pthread_attr_t attr;
   int rc = pthread_attr_init(&attr);
   if (rc != 0) {
      LogError("pthread_attr_init() failed: %s\n", strerror(rc));
      return;
   }
   rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
   if (rc != 0) {
      LogError("pthread_attr_setdetachstate() failed: %s\n", strerror(rc));
      pthread_attr_destroy(&attr);
      return;
   }
   CanvasArgs *args = new CanvasArgs{displayName, picturePath};
   pthread_t thread;
   rc = pthread_create(&thread, &attr, canvasRoutine, args);
   pthread_attr_destroy(&attr);
   if (rc != 0) {
      delete args;
      LogError("Create canvas routine failed.\n");
      return;
   }
   LogInfo("The canvas routine started.\n");
}

void stopCanvasThread()
{
   gStopCanvas.store(1);
}
