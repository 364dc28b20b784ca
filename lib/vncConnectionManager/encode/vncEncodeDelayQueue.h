/*
 * The per-encoder queue of delayed callbacks: at most 16 timers (one-shot or periodic) served by
 * one poll-loop timer per encoder, VNCConnectionManagerSanitizeEncoderCallback with the
 * connection id, which finds the encoder again under the manager lock. The queue is touched
 * only under the encoder's lock; callbacks run with it held as fn(encoder, now, due).
 *
 * Times are seconds of the system timer (VNCEncodeNow). Due entries are those before now +
 * 0.001; a periodic entry moves on by one period per run, however late it ran.
 */
#pragma once

#include <stdint.h>

struct VNCEncoder;

typedef void (*VNCEncodeDelayedFn)(struct VNCEncoder *encoder, double now, double due);

#define VNC_ENCODE_DELAY_QUEUE_SIZE 16

typedef struct VNCEncodeDelayEntry {
   double due;
   double period; /* 0: one-shot */
   VNCEncodeDelayedFn fn;
   const char *name;
} VNCEncodeDelayEntry;

typedef struct VNCEncodeDelayQueue {
   VNCEncodeDelayEntry entries[VNC_ENCODE_DELAY_QUEUE_SIZE];
   uint32_t count;
   bool timerScheduled;
   double lastRun;
   double timerTime;
} VNCEncodeDelayQueue;

/* Seconds of the system timer, or of the clock installed for tests. */
double VNCEncodeNow(void);
/* Installs a clock (null: the system timer again). */
void VNCEncodeSetClock(double (*clock)(void));

void VNCEncodeInitDelayQueue(struct VNCEncoder *encoder);
/* Appends an entry (a 17th is fatal) and reschedules the timer. */
void VNCEncodeAddDelayedCallbackInt(struct VNCEncoder *encoder, VNCEncodeDelayedFn fn,
                                    const char *name, double due, double period);
/* Removes the first entry with fn (the last entry moves into its place). */
void VNCEncodeRemoveDelayedCallback(struct VNCEncoder *encoder, VNCEncodeDelayedFn fn);
/* Removes the timer when it can and empties the queue. */
void VNCEncodeShutdownDelayQueue(struct VNCEncoder *encoder);
/* Runs the due entries (the timer fired). */
void VNCEncode_NotifyCallback(struct VNCEncoder *encoder);
