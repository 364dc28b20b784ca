/*
 * Channel validation hooks: the points at which channel names and peer allow lists would be
 * checked. They are inert: validation reports itself disabled and allows every channel.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

using KlcVChanLogFn = void (*)(int kind, const char *prefix, const char *fmt, va_list args);

bool VChanValidate_Init(KlcVChanLogFn log);
void VChanValidate_Uninit();
bool VChanValidate_IsEnabled();
bool VChanValidate_Allow(const char *channelName, uint32_t reserved, uint64_t markerTag);
bool VChanValidate_IsFileSignedByVelkor(const char *file);
void VChanValidate_UpdatePeerAllowList(KlcVChanLogFn log, const char *allowList);
void VChanValidate_DumpVChanAllowList(int level, const char *caller);
