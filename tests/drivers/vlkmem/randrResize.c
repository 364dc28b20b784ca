/*
 * Sets the X screen size through RandR, as a test and benchmark client of the vlkmem driver.
 * Unlike `xrandr --fb`, it sends any size as given (0 included) and reports the server's answer.
 *
 *   randrResize W H                      one resize; prints "ok" or the X error name
 *   randrResize --cycle N W1 H1 W2 H2    N resizes alternating between the two sizes (W1 x H1
 *                                        first); prints per size "WxH mean_us M max_us X", the
 *                                        round trip of the resizes to that size
 * Exit status: 0 done, 1 the server refused a resize, 2 usage or connection error.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int lastError = Success;

static int recordError(Display *dpy, XErrorEvent *event)
{
   (void)dpy;
   lastError = event->error_code;
   return 0;
}

static const char *errorName(int code)
{
   switch (code) {
   case BadValue:
      return "BadValue";
   case BadMatch:
      return "BadMatch";
   case BadAlloc:
      return "BadAlloc";
   default:
      return "other";
   }
}

static int parseSide(const char *text, int *side)
{
   errno = 0;
   char *end = NULL;
   long value = strtol(text, &end, 10);
   if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535) {
      fprintf(stderr, "randrResize: bad size \"%s\"\n", text);
      return 0;
   }
   *side = (int)value;
   return 1;
}

static double nowUs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

/* One resize with its round trip; returns the X error code (Success when accepted). */
static int resizeTo(Display *dpy, Window root, int width, int height)
{
   int screen = DefaultScreen(dpy);
   /* Keep the current DPI; the protocol carries millimetres. */
   int mmWidth = (int)((long)width * DisplayWidthMM(dpy, screen) / DisplayWidth(dpy, screen));
   int mmHeight = (int)((long)height * DisplayHeightMM(dpy, screen) / DisplayHeight(dpy, screen));
   lastError = Success;
   XRRSetScreenSize(dpy, root, width, height, mmWidth, mmHeight);
   XSync(dpy, False);
   return lastError;
}

int main(int argc, char **argv)
{
   int cycle = argc == 7 && strcmp(argv[1], "--cycle") == 0;
   if (argc != 3 && !cycle) {
      fprintf(stderr, "usage: randrResize W H | randrResize --cycle N W1 H1 W2 H2\n");
      return 2;
   }
   int sides[4] = {0};
   int count = 1;
   const char **sizeArgs = (const char **)argv + (cycle ? 3 : 1);
   for (int i = 0; i < (cycle ? 4 : 2); i++) {
      if (!parseSide(sizeArgs[i], &sides[i])) {
         return 2;
      }
   }
   if (cycle && (!parseSide(argv[2], &count) || count < 1)) {
      return 2;
   }
   Display *dpy = XOpenDisplay(NULL);
   if (dpy == NULL) {
      fprintf(stderr, "randrResize: cannot open display\n");
      return 2;
   }
   XSetErrorHandler(recordError);
   Window root = DefaultRootWindow(dpy);
   double totalUs[2] = {0, 0};
   double maxUs[2] = {0, 0};
   int done[2] = {0, 0};
   for (int i = 0; i < count; i++) {
      int target = i % 2;
      int w = sides[target * 2];
      int h = sides[target * 2 + 1];
      double began = nowUs();
      int error = resizeTo(dpy, root, w, h);
      double tookUs = nowUs() - began;
      if (error != Success) {
         printf("%s\n", errorName(error));
         XCloseDisplay(dpy);
         return 1;
      }
      totalUs[target] += tookUs;
      maxUs[target] = tookUs > maxUs[target] ? tookUs : maxUs[target];
      done[target]++;
   }
   if (cycle) {
      for (int target = 0; target < 2; target++) {
         if (done[target] > 0) {
            printf("%dx%d mean_us %.0f max_us %.0f\n", sides[target * 2], sides[target * 2 + 1],
                   totalUs[target] / done[target], maxUs[target]);
         }
      }
   } else {
      printf("ok\n");
   }
   XCloseDisplay(dpy);
   return 0;
}
