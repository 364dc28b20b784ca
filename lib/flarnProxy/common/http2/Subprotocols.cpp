#include "Subprotocols.h"

#include "agentLog.h"

#include <algorithm>
#include <cstring>

namespace http2 {

size_t Binary::GetEncodedLength(const uint8_t *, size_t length) const
{
   LogDebug("Subprotocols->%s: The encoded length is %zu.", "GetEncodedLength", length);
   return length;
}

void Binary::Encode(const uint8_t *source, size_t length, uint8_t *destination, size_t,
                    const uint8_t *) const
{
   if (length != 0) {
      memcpy(destination, source, length);
   }
}

bool Binary::Decode(const uint8_t *source, size_t sourceLength, uint8_t *destination,
                    size_t destinationLength, size_t &consumed, size_t &produced) const
{
   const size_t n = std::min(sourceLength, destinationLength);
   if (source != destination && n != 0) {
      memmove(destination, source, n);
   }
   consumed = n;
   produced = n;
   return true;
}

std::unique_ptr<ISubprotocol> GetSubProtocol(const std::string &name)
{
   LogDebug("Subprotocols->%s: subprotocolName is %s.", "GetSubProtocol", name.c_str());
   return std::make_unique<Binary>(name, nullptr);
}

} // namespace http2
