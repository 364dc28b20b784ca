// The start of 32-bit sequence spaces.

#include "seqNum.h"

const uint32_t SeqNum_32Zero = 0;
