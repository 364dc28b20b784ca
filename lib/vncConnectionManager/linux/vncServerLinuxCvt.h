/*
 * Mode timings by the VESA Coordinated Video Timings formulas (version 1.1), in their normal- and
 * reduced-blanking forms, for the video modes the X11 back end creates through RandR. Pure
 * arithmetic, no state but the verbose flag.
 */
#pragma once

#include <cstdint>

/* The timings of one mode. */
struct CVTTimings {
   int32_t hdisplay;   /* the requested width rounded down to a multiple of 8 */
   int32_t hsyncStart; /* pixels */
   int32_t hsyncEnd;
   int32_t htotal;
   int32_t vdisplay;   /* the requested height */
   int32_t vsyncStart; /* lines */
   int32_t vsyncEnd;
   int32_t vtotal;
   float pixelClock; /* MHz, a multiple of 0.25 */
   float hfreq;      /* kHz */
   float requestedRate;
   float fieldRate;
   int32_t reduced;
   int32_t interlaced;
};

/* When set, every step of vert_refresh is printed on standard output. Never set by the back end. */
extern bool global_verbose;

/* Prints one step: "%2d: %-27s: %15f\n" with the step's number, its name in brackets, value. */
void print_value(int step, const char *name, double value);

/*
 * The full computation for width x height at rate hertz (frame rate; per field when interlaced);
 * a new record the caller deletes.
 */
CVTTimings *vert_refresh(int32_t width, int32_t height, bool interlaced, bool reduced, bool margins,
                         float rate);

/*
 * Normal-blanking timings without margins or interlace; when their pixel clock is below 15 MHz,
 * reduced-blanking timings at 60 Hz instead. The pixel clock out is in hertz.
 */
void cvtGetTimings(int32_t width, int32_t height, int32_t *hsyncStart, int32_t *hsyncEnd,
                   int32_t *htotal, int32_t *vsyncStart, float rate, int32_t *vsyncEnd,
                   int32_t *vtotal, uint64_t *pixelClockHz);
