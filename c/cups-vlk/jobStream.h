// The job's data pass: print data from the job input goes to the print service as DATA frames
// of at most kCupsMaxDataBytes, optionally also into a dump file, while whatever the print
// service or the scheduler's side channel sends is read and dropped. No other buffering: memory
// use does not depend on the job's size.
#pragma once

#include <string>

struct JobStreams {
   int job;         // the print data: standard input or the print file
   int service;     // the connected print service socket
   int sideChannel; // the scheduler's side channel (descriptor 4), -1 when there is none
};

struct DumpFile {
   int fd = -1; // -1: no dump
   std::string path;
};

// Serves the sources until the job input ends or fails, a DATA frame cannot be sent or the wait
// fails; each pass waits at most 3 seconds and serves the first ready source only, in the order
// job, service, side channel. A source that reports its end or an error is no longer watched.
// Answers the bytes of print data received.
long long StreamJob(const JobStreams &streams, const DumpFile &dump);
