#pragma once
// Where the running decompressor image lies: from `_head` (its first byte, the 32-bit entry) to
// its end, page-table pool included. The image reads its link symbols; host tests set the range.

#include <cstdint>

uint64_t image_start_address();
uint64_t image_end_address();
