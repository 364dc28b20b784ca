/*
 * VLK_ADDRESS_SANITIZER: 1 when this translation unit is built with AddressSanitizer (GCC or
 * clang), else 0. Caches of freed blocks keep nothing then, so that a stale use is still reported.
 */
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VLK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLK_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VLK_ADDRESS_SANITIZER
#define VLK_ADDRESS_SANITIZER 0
#endif
