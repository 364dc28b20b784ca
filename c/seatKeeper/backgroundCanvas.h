// A detached thread that paints the greeter's background picture, centred, on every root window
// of a display and shows the busy cursor there, repainting after exposures and resizes. The
// launcher's flow does not start it.
#pragma once

#include <string>

constexpr const char kCanvasPicture[] =
    "/usr/lib/velkor/orbagent/resources/vlkdmGreeter/icons/canvas.png";

// Starts the thread on the display with kCanvasPicture.
void startCanvasThread(const std::string &displayName);
// The same with another PNG picture.
void startCanvasThreadWith(const std::string &displayName, const std::string &picturePath);
// Asks the thread to end; it does at its next X event.
void stopCanvasThread();

// The offset that centres an item of one size in another (negative when it is larger).
int centredOffset(int outer, int inner);
