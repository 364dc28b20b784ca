// A writer that sends each line as one UDP datagram to a syslog collector, with an RFC 5424
// header of its own ("<1>1 <UTC time> <host> <app> - - "; the priority is always 1). Batched by
// default. The address and port are settings ("remoteAddress", default "localhost";
// "remotePort", default 514) that change only before the logger starts.
#pragma once

#include "LogWriter.h"
#include "VMSocket.h"

#include <string>

class SocketWriter : public LogWriter {
 public:
   SocketWriter();

   bool SetSetting(const char *name, const char *value) override;
   bool GetSetting(const char *name, std::string &value) override;
   bool Open() override;
   bool Output(const LogMessage &message) override;
   bool Close() override;
   int FormatPrefix(char *buffer, int size, const char *function, int level) override;

 private:
   std::string appName_;
   std::string remoteAddress_ = "localhost";
   uint32_t remotePort_ = 514;
   RCPtr<VMSocket> socket_;
};
