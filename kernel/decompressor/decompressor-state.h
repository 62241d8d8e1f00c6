#pragma once
// The mutable state of the kernel image's decompressor side and of the routines both roads share
// (command line, console, allocator): one record, all zero at start, reset by tests with one
// assignment. It lives in the image's initialised data (no pointer-valued static initialisers):
// the decompressor road's self-copy carries initialised data and clears the zero-initialised
// data, so whatever code before the copy writes here survives it.

#include <cstdint>

#include "platform/boot-params.h"

// Port operations: native in/out instructions by default; a TDX guest replaces all three.
struct port_access_ops {
  uint8_t (*read_byte)(uint16_t port);
  void (*write_byte)(uint8_t value, uint16_t port);
  void (*write_word)(uint16_t value, uint16_t port);
};

struct early_console {
  int serial_port;       // base port of the serial console; 0 = no serial output
  uint64_t text_memory;  // physical address of the text buffer
  int crt_index_port;    // CRT controller index port; the data port is index + 1
  int text_columns;      // 0 = no VGA output
  int text_lines;        // 0 = no VGA output
};

// The bump allocator over the heap area (extract.h).
struct bump_heap_state {
  uint8_t* start;  // null until set up
  uint8_t* end;    // null: no limit
  uint8_t* next;   // null: the next block starts at start
  uint32_t live_blocks;
};

// Before the self-copy, the decompressor road runs in the image as loaded; the copy takes the
// part before the zero-initialised data, this record included, so a field written before it
// (by the SEV guest set-up or the paging switch, say) keeps its value afterwards. Globals that
// code before the copy writes for later use belong in initialised data for the same reason.
struct decompressor_state_record {
  // The page the shared routines read (command line, console cursor); null until an entry sets
  // it.
  boot_param_page* active_boot_param_page;
  // Zero until port_access_install_native() runs.
  port_access_ops port_access_table;
  // Zero (silent) until the main routine fills it.
  early_console early_console_state;
  bump_heap_state bump_heap;
};
extern decompressor_state_record decompressor_state;
