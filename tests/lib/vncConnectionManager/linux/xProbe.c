/*
 * A small X client of the back-end tests: draws known pixels on command. It reads one command a
 * line on standard input and answers "ok" once the X server has processed it (XSync):
 *   window X Y W H SEED   maps an override-redirect window there, filled with pattern SEED
 *   pattern X Y W H SEED  puts pattern SEED into that rectangle (of the window, else the root)
 *   fill X Y W H RRGGBB   fills the rectangle with one colour
 *   cursor SHAPE          gives the root window (and the window) the font cursor SHAPE
 *   quit
 * Pattern pixel (x, y) of SEED is probePattern(x, y, SEED), absolute root coordinates.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint32_t probePattern(int x, int y, unsigned seed)
{
   uint32_t h = (uint32_t)x * 2654435761u ^ (uint32_t)y * 40503u ^ seed * 2246822519u;
   h ^= h >> 13;
   h *= 3266489917u;
   h ^= h >> 16;
   return h & 0xffffffu;
}

static Display *dpy;
static Window target;
static int originX, originY;

static void putPattern(int x, int y, int w, int h, unsigned seed)
{
   const int screen = DefaultScreen(dpy);
   char *data = malloc((size_t)w * h * 4);
   XImage *image = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                                0, data, w, h, 32, 0);
   for (int row = 0; row < h; row++) {
      for (int col = 0; col < w; col++) {
         XPutPixel(image, col, row, probePattern(originX + x + col, originY + y + row, seed));
      }
   }
   XPutImage(dpy, target, DefaultGC(dpy, screen), image, 0, 0, x, y, w, h);
   XDestroyImage(image);
}

int main(void)
{
   dpy = XOpenDisplay(NULL);
   if (dpy == NULL) {
      fprintf(stderr, "xProbe: cannot open display\n");
      return 1;
   }
   const int screen = DefaultScreen(dpy);
   target = RootWindow(dpy, screen);
   char line[256];
   while (fgets(line, sizeof line, stdin) != NULL) {
      int x, y, w, h;
      unsigned value;
      if (sscanf(line, "window %d %d %d %d %u", &x, &y, &w, &h, &value) == 5) {
         XSetWindowAttributes attrs;
         memset(&attrs, 0, sizeof attrs);
         attrs.override_redirect = True;
         attrs.background_pixmap = None;
         Window win =
             XCreateWindow(dpy, RootWindow(dpy, screen), x, y, w, h, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attrs);
         XSelectInput(dpy, win, ExposureMask);
         XMapRaised(dpy, win);
         XEvent ev;
         do {
            XNextEvent(dpy, &ev);
         } while (ev.type != Expose);
         target = win;
         originX = x;
         originY = y;
         putPattern(0, 0, w, h, value);
      } else if (sscanf(line, "pattern %d %d %d %d %u", &x, &y, &w, &h, &value) == 5) {
         putPattern(x, y, w, h, value);
      } else if (sscanf(line, "fill %d %d %d %d %x", &x, &y, &w, &h, &value) == 5) {
         GC gc = XCreateGC(dpy, target, 0, NULL);
         XSetForeground(dpy, gc, value);
         XFillRectangle(dpy, target, gc, x, y, (unsigned)w, (unsigned)h);
         XFreeGC(dpy, gc);
      } else if (sscanf(line, "cursor %u", &value) == 1) {
         Cursor cursor = XCreateFontCursor(dpy, value);
         XDefineCursor(dpy, RootWindow(dpy, screen), cursor);
         if (target != RootWindow(dpy, screen)) {
            XDefineCursor(dpy, target, cursor);
         }
      } else if (strncmp(line, "quit", 4) == 0) {
         break;
      } else {
         fprintf(stderr, "xProbe: unknown command: %s", line);
         return 2;
      }
      XSync(dpy, False);
      printf("ok\n");
      fflush(stdout);
   }
   XCloseDisplay(dpy);
   return 0;
}
