// The recording client's media half: one H.264 stream per screen made into MP4 records, and the
// bounded record queue that its worker hands to the host in order.

#include "SessionRecUtil.h"
#include "VncRecorderClient.h"

#include "agentLog.h"
#include "vncError.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

namespace {

// A record of up to this many bytes more, for a packet of length bytes: each unit's start code
// of at least 3 bytes becomes its 4-byte length.
uint64_t RecordBound(uint32_t length)
{
   return uint64_t(length) + length / 3 + 4;
}

} // namespace

void VncRecorderClient::SetMediaClock(SrMP4Packetizer::Clock clock)
{
   std::lock_guard<std::recursive_mutex> hold(decoderLock_);
   mediaClock_ = std::move(clock);
}

void VncRecorderClient::SetMediaDataLimit(uint64_t bytes)
{
   std::lock_guard<std::recursive_mutex> hold(decoderLock_);
   mediaDataLimit_ = bytes;
}

VncRecorderClient::MP4StreamContext &VncRecorderClient::GetMP4StreamContext(uint16_t streamId)
{
   auto it = streams_.find(streamId);
   if (it == streams_.end()) {
      LogInfo("vncRecorderClient->%s:Add mp4 stream context for stream id %d.", __func__,
              int(streamId));
      auto context = std::make_unique<MP4StreamContext>();
      context->packetizer.onStreamStart(streamId);
      if (mediaClock_) {
         context->packetizer.SetClock(mediaClock_);
      }
      if (mediaDataLimit_ != 0) {
         context->packetizer.SetMediaDataLimit(mediaDataLimit_);
      }
      it = streams_.emplace(streamId, std::move(context)).first;
   }
   return *it->second;
}

SessionRecorderData VncRecorderClient::NewRecord(uint16_t streamId, const MP4StreamContext &context,
                                                 SessionRecorderOpCode op,
                                                 SessionRecorderDataType type) const
{
   SessionRecorderData record;
   memset(&record, 0, sizeof record);
   record.version = version_;
   record.sessionId = int64_t(sessionId_);
   record.streamId = streamId;
   record.streamCount = int64_t(context.streamCount);
   record.opCode = op;
   record.dataType = type;
   return record;
}

void VncRecorderClient::UpdateModeChange(const MKSDisplayMode *, const VNCScreenRect *screens,
                                         uint16_t count)
{
   std::lock_guard<std::recursive_mutex> hold(decoderLock_);
   LogInfo("vncRecorderClient->%s:Old screen count is %u.", __func__, unsigned(screenCount_));
   for (int id = int(screenCount_) - 1; id >= int(count); id--) {
      auto it = streams_.find(uint16_t(id));
      if (it != streams_.end()) {
         onStreamEnd(uint16_t(id), *it->second, SR_REASON_MODE_CHANGE);
         streams_.erase(it);
      }
   }
   LogInfo("vncRecorderClient->%s:New screen count is %u.", __func__, unsigned(count));
   for (uint16_t i = 0; i < count; i++) {
      MP4StreamContext &context = GetMP4StreamContext(i);
      context.width = screens[i].width;
      context.height = screens[i].height;
      LogInfo("vncRecorderClient->%s:Desktop size for screen %u is (%d, %d)", __func__, unsigned(i),
              int(context.width), int(context.height));
   }
   screenCount_ = count;
}

int32_t VncRecorderClient::DecoderH264Reset(uint16_t streamId, const VNCScreenRect *rect)
{
   std::lock_guard<std::recursive_mutex> hold(decoderLock_);
   LogInfo("vncRecorderClient->%s:Resetting H264 Stream(%d). x:%d, y:%d, w:%u, h:%u.", __func__,
           int(streamId), rect != nullptr ? rect->x : 0, rect != nullptr ? rect->y : 0,
           rect != nullptr ? rect->width : 0, rect != nullptr ? rect->height : 0);
   MP4StreamContext &context = GetMP4StreamContext(streamId);
   if (context.streamCount != 0) {
      LogDebug("vncRecorderClient->%s:Ending stream %u. Stream count:%d.", __func__,
               unsigned(streamId), int(context.streamCount));
      onStreamEnd(streamId, context, SR_REASON_H264_RESET);
   }
   context.nalSequence = 0;
   context.streamCount++;
   LogDebug("vncRecorderClient->%s:Starting stream %u. Stream count:%d.", __func__,
            unsigned(streamId), int(context.streamCount));
   context.packetizer.onStreamStart(streamId);
   onStreamStart(streamId, context);
   return VNC_SUCCESS;
}

void VncRecorderClient::DecoderUpdateNewNALPacket(const uint8_t *data, uint32_t length,
                                                  uint16_t streamId)
{
   std::lock_guard<std::recursive_mutex> hold(decoderLock_);
   LogTrace("vncRecorderClient->%s:H264 NAL update %d bytes for stream %d.", __func__, int(length),
            int(streamId));
   MP4StreamContext &context = GetMP4StreamContext(streamId);
   if (!context.packetizer.Fits(RecordBound(length))) {
      // The file's 32-bit sizes would wrap: the stream ends and a new one goes on with the same
      // video from its next key frame.
      LogInfo("vncRecorderClient->%s:Stream %u reached the MP4 size limit, a new stream follows.",
              __func__, unsigned(streamId));
      SrMP4Packetizer previous;
      previous.ContinueFrom(context.packetizer);
      onStreamEnd(streamId, context, SR_REASON_H264_RESET);
      context.packetizer.ContinueFrom(previous);
      context.nalSequence = 0;
      context.streamCount++;
      onStreamStart(streamId, context);
   }
   unsigned char *output = nullptr;
   unsigned outputSize = 0;
   context.packetizer.onStreamContent(data, int(length), 1, context.nalSequence, context.width,
                                      context.height, &output, &outputSize);
   LogTrace("vncRecorderClient->%s:MP4 NAL update %d bytes for stream %d.", __func__,
            int(outputSize), int(streamId));
   WorkItem item;
   item.record = NewRecord(streamId, context, SR_STREAM_DATA, SR_MP4_DATA);
   item.record.data = output;
   item.record.size = outputSize;
   AddWorkItem(item);
   context.nalSequence++;
}

void VncRecorderClient::onStreamStart(uint16_t streamId, MP4StreamContext &context)
{
   LogInfo("vncRecorderClient->%s:Queueing stream start event.", __func__);
   WorkItem item;
   item.record = NewRecord(streamId, context, SR_STREAM_START, SR_MP4_INVALID);
   AddWorkItem(item);
}

void VncRecorderClient::SendMetadata(uint16_t streamId, MP4StreamContext &context)
{
   LogInfo("vncRecorderClient->%s:Queueing stream data/MP4 header info event.", __func__);
   unsigned char *header = nullptr;
   unsigned size = 0;
   context.packetizer.GenerateRegularMP4(&header, &size);
   WorkItem item;
   item.record = NewRecord(streamId, context, SR_STREAM_DATA, SR_MP4_HEADER);
   item.record.data = header;
   item.record.size = size;
   AddWorkItem(item);
}

void VncRecorderClient::onStreamEnd(uint16_t streamId, MP4StreamContext &context,
                                    SessionRecorderStreamEndCode code)
{
   SendMetadata(streamId, context);
   LogInfo("vncRecorderClient->%s:Queueing stream end event. StreamId:%u", __func__,
           unsigned(streamId));
   context.packetizer.onStreamEnd();
   WorkItem item;
   item.record = NewRecord(streamId, context, SR_STREAM_END, SR_MP4_INVALID);
   if (version_ == 2) {
      LogInfo("vncRecorderClient->%s:StreamEndCode:%s (%d).", __func__,
              SessionRecUtil::ToCString(code), int(code));
      item.record.endCode = code;
   }
   AddWorkItem(item);
}

void VncRecorderClient::GetMP4Header()
{
   std::lock_guard<std::recursive_mutex> hold(decoderLock_);
   LogInfo("vncRecorderClient->%s.\n", __func__);
   for (auto &entry : streams_) {
      SendMetadata(entry.first, *entry.second);
   }
}

void VncRecorderClient::PostSocketCleanUp(bool networkError)
{
   LogInfo("vncRecorderClient->%s:Start post socket clean up process.", __func__);
   {
      std::lock_guard<std::recursive_mutex> hold(decoderLock_);
      for (auto &entry : streams_) {
         onStreamEnd(entry.first, *entry.second, SR_REASON_SOCKET_CLOSE);
      }
      streams_.clear();
      screenCount_ = 0;
   }
   if (networkError) {
      Notify(SR_NETWORK_INTERRUPT_ERROR);
   }
   StopWorker();
   LogInfo("vncRecorderClient->%s:Post socket clean up process is done.", __func__);
}

void VncRecorderClient::Notify(SessionRecorderErrorType type)
{
   if (notifier_ == nullptr) {
      return;
   }
   WorkItem item;
   item.isError = true;
   item.error = type;
   AddWorkItem(item);
}

void VncRecorderClient::AddWorkItem(const WorkItem &item)
{
   if (queue_) {
      queue_->Add(item);
   } else if (!item.isError) {
      free(const_cast<uint8_t *>(item.record.data));
   }
}

void VncRecorderClient::StopWorker()
{
   if (queue_) {
      LogInfo("vncRecorderClient->%s:Notifying worker thread to stop.", __func__);
      queue_->Stop();
   }
}
