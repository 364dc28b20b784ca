// Arbitrary client streams into a display-server encoder, split at pseudo-random points and
// delivered the way the socket transport does (into the buffer the encoder names, completed once
// at least the wanted bytes are in). Byte 0 chooses the handshake, a configured password, the
// session kind, input control, touch and pen support and relative motion for a hidden cursor;
// bytes 1 to 4 seed the splitting. Input reaches the recording fake server OS. Every run either
// goes on or ends in one of the protocol's error codes; the buffer handed out never exceeds the
// read channel's 2 MiB.

#include "fakeServerOS.h"
#include "vncEncodeReadFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool init = [] {
      FakeScreenState::get().reset(64, 48);
      encodefuzz::InitManager(FakeScreenState::init);
      return true;
   }();
   (void)init;
   FakeScreenState &fake = FakeScreenState::get();
   fake.touchSupported = fake.penSupported = size > 0 && (data[0] & 64) != 0;
   encodefuzz::Feed(data, size);
   fake.mouseEvents.clear();
   fake.keyEvents.clear();
   fake.touchData.clear();
   fake.penData.clear();
   fake.ledsSet.clear();
   fake.localeLists.clear();
   Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
   VNCConnectionManagerDrainEncoderEvents();
   return 0;
}
