// Sanitizer builds of the greeter only. GTK, GLib, fontconfig and Pango are not built with the
// thread sanitizer, so the hand-offs between the GTK thread and their own worker threads (GDBus,
// font loading) look like races inside those libraries.
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_suppressions()
{
   return "race:libglib-2.0.so\n"
          "race:libgio-2.0.so\n"
          "race:libgobject-2.0.so\n"
          "race:libfontconfig.so\n"
          "race:libpangoft2-1.0.so\n"
          "race:libpango-1.0.so\n";
}
