// The writers to the process's own streams: the debug sink and standard output write the line
// to standard output, the standard error writer to standard error. Open and Close do nothing.
#pragma once

#include "LogWriter.h"

#include <cstdio>

class StreamWriter : public LogWriter {
 public:
   bool Open() override { return true; }
   bool Output(const LogMessage &message) override;
   bool Close() override { return true; }

 protected:
   StreamWriter(int kind, FILE *stream) : LogWriter(kind), stream_(stream) {}

 private:
   FILE *stream_;
};

class DebugWriter : public StreamWriter {
 public:
   DebugWriter() : StreamWriter(kDebugWriter, stdout) {}
};

class StdOutWriter : public StreamWriter {
 public:
   StdOutWriter() : StreamWriter(kStdOutWriter, stdout) {}
};

class StdErrWriter : public StreamWriter {
 public:
   StdErrWriter() : StreamWriter(kStdErrWriter, stderr) {}
};
