#include "pamChannel.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace {

bool knownKind(uint8_t kind)
{
   switch (static_cast<PamMessageKind>(kind)) {
   case PamMessageKind::kLogin:
   case PamMessageKind::kStart:
   case PamMessageKind::kClose:
   case PamMessageKind::kOpened:
   case PamMessageKind::kFailed:
   case PamMessageKind::kStarted:
   case PamMessageKind::kNotStarted:
   case PamMessageKind::kClosed:
      return true;
   }
   return false;
}

} // namespace

bool pamEncode(const PamMessage &message, std::string *packet)
{
   if (message.fields.size() > kPamMaxFields) {
      return false;
   }
   size_t size = 1;
   for (const std::string &field : message.fields) {
      if (field.size() > kPamMaxPacketBytes) {
         return false;
      }
      size += sizeof(uint32_t) + field.size();
   }
   if (size > kPamMaxPacketBytes) {
      return false;
   }
   packet->clear();
   packet->reserve(size);
   packet->push_back(static_cast<char>(message.kind));
   for (const std::string &field : message.fields) {
      const uint32_t length = static_cast<uint32_t>(field.size());
      packet->append(reinterpret_cast<const char *>(&length), sizeof length);
      packet->append(field);
   }
   return true;
}

bool pamDecode(const uint8_t *packet, size_t size, PamMessage *message)
{
   if (size < 1 || size > kPamMaxPacketBytes || !knownKind(packet[0])) {
      return false;
   }
   PamMessage decoded;
   decoded.kind = static_cast<PamMessageKind>(packet[0]);
   size_t at = 1;
   while (at < size) {
      if (decoded.fields.size() == kPamMaxFields || size - at < sizeof(uint32_t)) {
         return false;
      }
      uint32_t length = 0;
      memcpy(&length, packet + at, sizeof length);
      at += sizeof length;
      if (length > size - at) {
         return false;
      }
      decoded.fields.emplace_back(reinterpret_cast<const char *>(packet + at), length);
      at += length;
   }
   *message = std::move(decoded);
   return true;
}

bool pamSend(int fd, const PamMessage &message)
{
   std::string packet;
   if (!pamEncode(message, &packet)) {
      errno = EMSGSIZE;
      return false;
   }
   ssize_t sent;
   while ((sent = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
   }
   const int err = errno;
   // Login requests carry the secret.
   explicit_bzero(&packet[0], packet.size());
   errno = err;
   return sent == static_cast<ssize_t>(packet.size());
}

int pamReceive(int fd, PamMessage *message)
{
   std::string buffer(kPamMaxPacketBytes, '\0');
   ssize_t n;
   while ((n = recv(fd, &buffer[0], buffer.size(), MSG_TRUNC)) < 0 && errno == EINTR) {
   }
   int result = -1;
   if (n == 0) {
      result = 0;
   } else if (n > 0) {
      // MSG_TRUNC answers the packet's real length: one past the buffer was cut.
      if (static_cast<size_t>(n) <= buffer.size() &&
          pamDecode(reinterpret_cast<const uint8_t *>(buffer.data()), static_cast<size_t>(n),
                    message)) {
         result = 1;
      } else {
         errno = EBADMSG;
      }
   }
   const int err = errno;
   explicit_bzero(&buffer[0], n > 0 ? std::min(static_cast<size_t>(n), buffer.size()) : 0);
   errno = err;
   return result;
}

bool pamFieldInt(const std::string &field, long long low, long long high, long long *value)
{
   if (field.empty() || field.size() > 20 ||
       (field[0] != '-' && (field[0] < '0' || field[0] > '9'))) {
      return false;
   }
   char *end = nullptr;
   errno = 0;
   const long long n = strtoll(field.c_str(), &end, 10);
   if (errno != 0 || end != field.c_str() + field.size() || n < low || n > high) {
      return false;
   }
   *value = n;
   return true;
}
