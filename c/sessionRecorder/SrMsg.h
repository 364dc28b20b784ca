// The agent's session events as the recorder's message handler receives them, each owned by a
// shared pointer (the handler may keep it).
#pragma once

#include <cstdint>
#include <string>

enum SrMsgType : int32_t {
   kMsgSessionCreated = 1001,
   kMsgSessionDeleted = 1002,
   kMsgSetLogLevel = 1004,
};

struct SrMsgBase {
   explicit SrMsgBase(int32_t msgType) : type(msgType) {}
   virtual ~SrMsgBase() = default;
   int32_t type;
};

struct MsgSessionCreated : SrMsgBase {
   MsgSessionCreated() : SrMsgBase(kMsgSessionCreated) {}
   uint64_t sessionId = 0;
   int32_t sessionType = 0;
   std::string sessionInfo;
};

struct MsgSessionDeleted : SrMsgBase {
   MsgSessionDeleted() : SrMsgBase(kMsgSessionDeleted) {}
   uint64_t sessionId = 0;
   std::string vAuth;
   int32_t sessionType = 0;
   std::string sessionInfo;
};

struct MsgSetLogLevel : SrMsgBase {
   MsgSetLogLevel() : SrMsgBase(kMsgSetLogLevel) {}
   std::string level;
};
