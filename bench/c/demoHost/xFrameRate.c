/* How many distinct pictures a second the X display itself shows: what the programs on it draw,
 * without any capture or encoder in the way.
 *
 *   xFrameRate SECONDS [GAP_MS]
 *
 * Watches every damaged rectangle of the root window of DISPLAY (XDamage, raw rectangles) and
 * counts frames: a frame is a run of damage with no pause longer than GAP_MS (default 8 ms, half
 * a 60 Hz period) inside it, so the requests of one repaint are one frame (xterm draws a line's
 * text, then scrolls and clears the bottom row 1.5 to 5 ms later). It counts for SECONDS seconds
 * and prints
 *
 *   frames: F frames/s, D damage events/s, interval ms: min A p10 B median C p90 D max E
 *
 * (the intervals between frame starts). Exit status 0 on success, 1 when the display or its
 * damage extension is not there, 2 on bad arguments. */
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { kMaxFrames = 1 << 16 };

static double Now(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int CompareDoubles(const void *a, const void *b)
{
   const double x = *(const double *)a, y = *(const double *)b;
   return x < y ? -1 : x > y;
}

/* The q quantile of n sorted values, 0 for none. */
static double Quantile(const double *sorted, long n, double q)
{
   return n > 0 ? sorted[(long)(q * (double)(n - 1) + 0.5)] : 0.0;
}

int main(int argc, char **argv)
{
   if (argc < 2 || argc > 3) {
      fprintf(stderr, "usage: %s SECONDS [GAP_MS]\n", argv[0]);
      return 2;
   }
   const double seconds = atof(argv[1]);
   const double gap = (argc > 2 ? atof(argv[2]) : 8.0) / 1000.0;
   if (seconds <= 0 || seconds > 3600 || gap <= 0 || gap > 1) {
      fprintf(stderr, "%s: SECONDS in (0, 3600], GAP_MS in (0, 1000]\n", argv[0]);
      return 2;
   }
   Display *dpy = XOpenDisplay(NULL);
   int eventBase = 0, errorBase = 0;
   if (dpy == NULL || !XDamageQueryExtension(dpy, &eventBase, &errorBase)) {
      fprintf(stderr, "%s: no X display with the damage extension\n", argv[0]);
      return 1;
   }
   XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportRawRectangles);
   XFlush(dpy);

   static double starts[kMaxFrames];
   long frames = 0, events = 0;
   double last = 0;
   const double end = Now() + seconds;
   for (;;) {
      const double now = Now();
      if (now >= end) {
         break;
      }
      if (XPending(dpy) == 0) {
         struct pollfd fd = {ConnectionNumber(dpy), POLLIN, 0};
         poll(&fd, 1, (int)((end - now) * 1000) + 1);
         continue;
      }
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type != eventBase + XDamageNotify) {
         continue;
      }
      const double t = Now();
      events++;
      if (t - last > gap) {
         if (frames < kMaxFrames) {
            starts[frames] = t;
         }
         frames++;
      }
      last = t;
   }
   // The intervals between the first kMaxFrames frames.
   const long stored = frames < kMaxFrames ? frames : kMaxFrames;
   const long intervals = stored > 1 ? stored - 1 : 0;
   double *gaps = malloc(sizeof(double) * (size_t)(intervals > 0 ? intervals : 1));
   if (gaps == NULL) {
      fprintf(stderr, "%s: out of memory\n", argv[0]);
      return 1;
   }
   for (long i = 0; i < intervals; i++) {
      gaps[i] = (starts[i + 1] - starts[i]) * 1000.0;
   }
   qsort(gaps, (size_t)intervals, sizeof(double), CompareDoubles);
   printf("frames: %.1f frames/s, %.1f damage events/s, interval ms: min %.1f p10 %.1f median "
          "%.1f p90 %.1f max %.1f\n",
          (double)frames / seconds, (double)events / seconds, Quantile(gaps, intervals, 0),
          Quantile(gaps, intervals, 0.1), Quantile(gaps, intervals, 0.5),
          Quantile(gaps, intervals, 0.9), Quantile(gaps, intervals, 1));
   free(gaps);
   XCloseDisplay(dpy);
   return 0;
}
