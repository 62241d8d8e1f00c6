// The decompressor side's one state record, zero-initialised.

#include "kernel/decompressor/decompressor-state.h"

decompressor_state_record decompressor_state;
