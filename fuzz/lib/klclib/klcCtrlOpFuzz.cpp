// A control message of arbitrary bytes: its header and, for INIT and INIT_ACK, the walk over
// the extension area end in a defined result without reading past the exact-size copy.

#include "klcWire.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 70000) {
      return 0;
   }
   auto *msg = static_cast<uint8_t *>(malloc(size + 1));
   memcpy(msg, data, size);
   KlcCtrlOp op;
   if (KlcCrackCtrlOpHeader("fuzz", msg, size, &op) && op.dataLen >= 16 &&
       (op.op == KLC_CTRL_OP_INIT || op.op == KLC_CTRL_OP_INIT_ACK)) {
      // The extension area as the session reads it: its declared length, capped by the data.
      uint32_t area = KlcGet32(op.data + 12);
      uint32_t remaining = area < op.dataLen - 16 ? area : op.dataLen - 16;
      const uint8_t *cursor = op.data + 16;
      for (int n = 0; remaining > 0 && n < 10000; n++) {
         KlcInitExt ext;
         uint32_t before = remaining;
         if (!KlcCrackCtrlOpInitExtension("fuzz", &cursor, &remaining, &ext)) {
            break;
         }
         if (remaining >= before) {
            abort(); // every extension consumes at least its header
         }
         if (ext.type == KLC_INIT_EXT_SWITCH_POLICY && ext.data != nullptr &&
             ext.value >= kKlcSwitchPolicyWireBytes) {
            KlcSwitchPolicyWire policy;
            KlcReadSwitchPolicy(ext.data, &policy);
         }
      }
   }
   free(msg);
   return 0;
}
