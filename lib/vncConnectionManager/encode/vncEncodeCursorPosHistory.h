/*
 * A ring of the last 256 cursor positions. The encoder keeps two: the positions the client sent,
 * and the positions the server warped the cursor to and has not yet seen echoed by the client.
 * Adding to a full ring drops its oldest entry. Not thread-safe: the encoder's lock guards it.
 */
#pragma once

#include <cstdint>

struct VNCEncodeCursorPos {
   int32_t x;
   int32_t y;
};

struct VNCEncodeCursorPosHistory {
   VNCEncodeCursorPos entries[256];
   uint16_t read;
   uint16_t write;
};

void VNCEncodeCursorPosHistory_Init(VNCEncodeCursorPosHistory *history);
bool VNCEncodeCursorPosHistory_IsEmpty(const VNCEncodeCursorPosHistory *history);
void VNCEncodeCursorPosHistory_Add(VNCEncodeCursorPosHistory *history, VNCEncodeCursorPos p);
/* The newest entry; false when empty. */
bool VNCEncodeCursorPosHistory_Last(const VNCEncodeCursorPosHistory *history,
                                    VNCEncodeCursorPos *out);
/*
 * The entry nearest p (city-block distance, the oldest of equals) when it is at most maxDistance
 * away: copied to out (may be null) and removed with every older entry. False otherwise.
 */
bool VNCEncodeCursorPosHistory_FindRemove(VNCEncodeCursorPosHistory *history, VNCEncodeCursorPos p,
                                          int32_t maxDistance, VNCEncodeCursorPos *out);
