// Sanitizer defaults for test programs: allocation-failure paths are tested, so an impossible
// request must come back as null instead of ending the process inside the sanitizer.

extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
   return "allocator_may_return_null=1:detect_leaks=1";
}

extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_options()
{
   return "allocator_may_return_null=1";
}

// Mesa's software GL driver keeps state of its one-time set-up that it never frees (XvfbServer
// keeps the driver loaded, so that the reports can name it).
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions()
{
   return "leak:swrast_dri.so\n";
}
