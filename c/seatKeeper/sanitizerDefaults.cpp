// Sanitizer builds of the launcher only. GLib is not built with the thread sanitizer, so the
// hand-offs between the main thread and GDBus's own worker thread (the accounts service calls)
// look like races inside GLib and GIO. The "GreeterStarted" connection is sent on and closed by
// the main thread alone; libdbus (also built without it) takes its connection and dispatch locks
// in one order to send and the other to close, which cannot deadlock on one thread.
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_suppressions()
{
   return "race:libglib-2.0.so\n"
          "race:libgio-2.0.so\n"
          "deadlock:libdbus-1.so\n";
}
