// Sanitizer defaults for test programs: allocation-failure paths are tested, so an impossible
// request must come back as null instead of ending the process inside the sanitizer.

extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
   return "allocator_may_return_null=1:detect_leaks=1";
}

// The core-dump tests need cores, which the thread sanitizer turns off by default.
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_options()
{
   return "allocator_may_return_null=1:disable_coredump=0";
}
