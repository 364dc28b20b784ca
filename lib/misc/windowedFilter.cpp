// Windowed running minimum and maximum over the best three samples of a window.

#include "windowedFilter.h"

namespace {

template <typename Better> void update(WindowedFilter *f, double v, double t, Better better)
{
   WindowedFilterSample *s = f->samples;
   double tNew = t > s[2].time ? t : s[2].time;
   WindowedFilterSample sample = {v, tNew};
   double ref;
   if (better(v, s[0].value)) {
      s[0] = s[1] = s[2] = sample;
      ref = tNew;
   } else {
      ref = s[0].time;
      if (better(v, s[1].value)) {
         s[1] = s[2] = sample;
      } else if (better(v, s[2].value)) {
         s[2] = sample;
      }
   }

   const WindowedFilterSample fresh = {v, t};
   if (t - ref > f->window) {
      // The best sample left the window: promote the others and take the new one as third.
      s[0] = s[1];
      s[1] = s[2];
      s[2] = fresh;
      if (t - s[0].time > f->window) {
         s[0] = s[1];
         s[1] = fresh;
         if (t - s[0].time > f->window) {
            s[0] = fresh;
         }
      }
   } else if (s[1].time == ref && t - ref > f->window / 4) {
      // A quarter of the window passed without a second choice: take one.
      s[1] = s[2] = fresh;
   } else if (s[2].time == s[1].time && t - ref > f->window / 2) {
      s[2] = fresh;
   }
}

} // namespace

extern "C" {

void MinFilter_Update(WindowedFilter *f, double value, double time)
{
   update(f, value, time, [](double a, double b) { return a <= b; });
}

void MaxFilter_Update(WindowedFilter *f, double value, double time)
{
   update(f, value, time, [](double a, double b) { return a >= b; });
}

} // extern "C"
