// Internal seams of the recorder service: how recording clients are made and the service's two
// fixed waits, for the tests that drive the service without a display server.
#pragma once

#include "RecordingClient.h"

#include <chrono>
#include <memory>

namespace sessionRecorder {

using ClientFactory = std::shared_ptr<RecordingClient> (*)();

// The maker of each recording's client (null: VncRecorderClient).
void SetClientFactory(ClientFactory factory);
// Initialize's pause between connection attempts (10 s) and Start's pause after the agent
// prepared the session (1 s).
void SetWaits(std::chrono::milliseconds connectRetry, std::chrono::milliseconds startPause);

} // namespace sessionRecorder
