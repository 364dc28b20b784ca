// The syslog datagram writer.

#include "SocketWriter.h"

#include "Logger.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

SocketWriter::SocketWriter() : LogWriter(kSocketWriter)
{
   SetBatchMode(true);
}

bool SocketWriter::SetSetting(const char *name, const char *value)
{
   if (name == nullptr || value == nullptr || *value == '\0') {
      return false;
   }
   if (LoggerStarted()) {
      return true;
   }
   if (strcasecmp(name, "remoteAddress") == 0) {
      remoteAddress_ = value;
   } else if (strcasecmp(name, "remotePort") == 0) {
      uint32_t port;
      if (!ParseNumber(value, port)) {
         return false;
      }
      remotePort_ = port;
   }
   return true;
}

bool SocketWriter::GetSetting(const char *name, std::string &value)
{
   if (name == nullptr) {
      return false;
   }
   if (strcasecmp(name, "remoteAddress") == 0) {
      value = remoteAddress_;
   } else if (strcasecmp(name, "remotePort") == 0) {
      value = std::to_string(remotePort_);
   }
   return true;
}

bool SocketWriter::Open()
{
   RCPtr<VMSocket> socket(new VMSocket);
   if (!socket->Init(SOCK_DGRAM, IPPROTO_UDP) ||
       !socket->Connect(remoteAddress_, uint16_t(remotePort_))) {
      return false;
   }
   socket_ = socket;
   appName_ = GetLogger() != nullptr ? GetLogger()->GetAppName() : std::string();
   if (appName_.empty()) {
      appName_ = "-";
   }
   return true;
}

bool SocketWriter::Output(const LogMessage &message)
{
   if (!IsInitialized()) {
      return false;
   }
   if (!socket_) {
      return true;
   }
   return socket_->Send(message.Text(), int(message.Length())) == int(message.Length());
}

bool SocketWriter::Close()
{
   socket_.Reset();
   return true;
}

int SocketWriter::FormatPrefix(char *buffer, int size, const char *, int)
{
   if (buffer == nullptr || size <= 0) {
      return 0;
   }
   buffer[0] = '\0';
   struct timeval now;
   struct tm parts;
   if (gettimeofday(&now, nullptr) != 0 || gmtime_r(&now.tv_sec, &parts) == nullptr) {
      return 0;
   }
   char host[66] = {};
   if (gethostname(host, 65) != 0 || host[0] == '\0') {
      strcpy(host, "-");
   }
   const int n =
       snprintf(buffer, size_t(size), "<1>1 %04d-%02d-%02dT%02d:%02d:%02d.%03dZ %s %s - - ",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec, int(now.tv_usec / 1000), host, appName_.c_str());
   return n < 0 ? 0 : n >= size ? size - 1 : n;
}
