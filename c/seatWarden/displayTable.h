// The display numbers that seatWarden hands to the X servers of its desktops: a process-wide
// FIFO of free numbers over an inclusive range, built-in 100 to 159 until InitDisplayTable reads
// "Desktop.displayNumberMin" and "Desktop.displayNumberMax" from the preference store. Numbers
// are taken from the front and given back at the back. Every operation holds the table's
// recursive lock "DisplayTable" (rank 1311); callers may hold a manager's or desktop's lock.
#pragma once

constexpr int kDisplayNumberMinDefault = 100;
constexpr int kDisplayNumberMaxDefault = 159;
// The highest display number whose TCP port (6000 + n) still exists.
constexpr int kDisplayNumberLimit = 59535;
// The table never holds more numbers than this.
constexpr int kDisplayNumberSpan = 60;

// Reads the range from the configuration (the current range as defaults), clamps it and fills
// the free list with it in increasing order. Called once, by the desktop-instance manager.
void InitDisplayTable();

// Makes a configured range usable, printing the range before and after on standard output: an
// invalid range (max below min, both negative or both above kDisplayNumberLimit) becomes the
// built-in one; otherwise max is clamped to 0..kDisplayNumberLimit and min to 0..max; a range
// of kDisplayNumberSpan numbers or more is cut to its first kDisplayNumberSpan.
void clampDisplayNumberConfig(int &min, int &max);

// The first free number that no other process holds (xDisplayHeld), or -1 (logged) when none
// is left. A held number is passed over and moves to the back, kept for a later call. When every
// free number is held, the lowest number above the range (up to kDisplayNumberLimit) that no
// process holds and the table has not handed out stands in for the front one, which leaves the
// free list until the stand-in comes back: the table never hands out more numbers than its range
// holds. -1 (logged) when no such number is left either.
int allocateDisplayNumber();

// Gives n back; a stand-in gives back the number it stood for. A number outside the range that
// is no stand-in out, or one already free, is logged and dropped.
void freeDisplayNumber(int n);

// The range in force.
void displayNumberRange(int &min, int &max);
