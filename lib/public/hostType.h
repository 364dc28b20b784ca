/*
 * Host-type predicates consulted before using features of the system's own hypervisor kernel.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* True only on the HYQ kernel (its uname system name); false on every Linux system. */
VLK_EXPORT bool HostType_OSIsHYQ(void);

/* Always false. */
VLK_EXPORT bool HostType_OSIsSimulator(void);

VLK_EXTERN_C_END
