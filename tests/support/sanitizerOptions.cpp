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

// Leaks inside third-party libraries that tests load as real peers: Debian's x265 keeps some of
// an encoder's frame-filter buffers past x265_encoder_close; Mesa's software GL driver keeps
// state of its one-time set-up (XvfbServer keeps the driver loaded, so that reports name it).
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions()
{
   return "leak:libx265.so\n"
          "leak:swrast_dri.so\n";
}

// The Klc test transport's sockets in a relaying process are all served by its one poll thread,
// which sends on one socket from inside another's receive callback, in either direction: the two
// socket locks nest both ways on that thread only, which cannot deadlock. Debian's x265 is built
// without the thread sanitizer, so the hand-offs of its own worker pool look like races.
// seatWarden's desktop manager lives until its process ends (its launchers outlive the service):
// the monitor thread of its "appScanner" child stays unjoined once that child ended.
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_suppressions()
{
   return "deadlock:KlcSocketTransport::send\n"
          "race:libx265.so\n"
          "thread:Desktop::DesktopInstanceMgr::startProgram\n";
}
