// The ClientHello walk on arbitrary records: never reads past the record, and a match points
// inside it.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "webSocketClientHello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const char *const kPrefixes[] = {"\x08"
                                           "abc",
                                           "\x02"
                                           "h2",
                                           "\x01",
                                           "\x0e"
                                           "abcdefghijklmn"};
   if (size < 1) {
      return 0;
   }
   const char *prefix = kPrefixes[data[0] % 4];
   /* An exact-size copy, so that any read past the record is caught. */
   std::vector<uint8_t> record(data + 1, data + size);
   if (record.size() >= kWebSocketTlsRecordHeaderBytes) {
      WebSocketParseTLSHandShake(record.data());
   }
   size_t offset = 0;
   if (WebSocketParseTLSClientHello(record.data(), record.size(), prefix, &offset) &&
       offset > record.size()) {
      abort();
   }
   return 0;
}
