// The decompressor side's one state record: zero at start, in initialised data.

#include "kernel/decompressor/decompressor-state.h"

[[gnu::section(".data.decompressor_state")]] decompressor_state_record decompressor_state;
