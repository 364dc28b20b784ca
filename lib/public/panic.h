/*
 * The panic entry. Every program and shared object built on the runtime supplies its own `Panic`;
 * the runtime archive only calls it. No caller ever sees it return.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/*
 * Formats the message and ends the process. What is done with the message (printed, logged, with a
 * backtrace or a core file) belongs to the program that supplies the entry.
 */
VLK_EXPORT void Panic(const char *fmt, ...) VLK_NORETURN VLK_PRINTF(1, 2);

VLK_EXTERN_C_END
