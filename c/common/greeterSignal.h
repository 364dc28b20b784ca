// The D-Bus system-bus signals by which a desktop's session launcher reports its display to the
// desktop manager: "GreeterStarted" (string display number without ':', string X authority
// path, boolean XDMCP) and "GreeterFailed" (string display number). Both ends use these names;
// the receiver filters on the interface and the member only.
#pragma once

constexpr const char kGreeterSignalInterface[] = "org.velkor.vlkdm.Greeter";
constexpr const char kGreeterSignalPath[] = "/org/velkor/vlkdm/Greeter";
constexpr const char kGreeterStartedSignal[] = "GreeterStarted";
constexpr const char kGreeterFailedSignal[] = "GreeterFailed";
