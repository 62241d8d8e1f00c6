#pragma once
// The mutable state of the kernel image's decompressor side and of the routines both roads share
// (command line, console, allocator): one record, all zero at start (it lives in the image's
// zero-initialised data, which has no pointer-valued static initialisers), reset by tests with
// one assignment.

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

struct unaccepted_memory_table;
// Memory acceptance (memory-acceptance.h): whether the TDX test has run and its answer, and the
// table of unaccepted memory in force (null: none).
struct memory_acceptance_state {
  bool tdx_checked;
  bool tdx;
  unaccepted_memory_table* unaccepted_table_in_use;
};

// Before the self-copy. The decompressor's start-up path runs its 32-bit entry and its 64-bit
// entry up to the copy in the image as loaded; the copy takes only the part before the
// zero-initialised data, and the copy then clears that data, this record with it. So a field
// written before the copy is lost: the 32-bit entry's guest encryption status (set when an
// encryption bit is found), and whatever the SEV guest set-up and the paging-level switch that
// run before the copy keep, must be carried across by the start-up path itself, not here. Every
// field below is written only after the copy, by the main routine (or, on the EFI road, by the
// main sequence), and none is read before it writes it.
struct decompressor_state_record {
  // The page the shared routines read (command line, console cursor); null until an entry sets
  // it.
  boot_param_page* active_boot_param_page;
  // Zero until port_access_install_native() runs.
  port_access_ops port_access_table;
  // Zero (silent) until the main routine fills it.
  early_console early_console_state;
  bump_heap_state bump_heap;
  memory_acceptance_state memory_acceptance;
};
extern decompressor_state_record decompressor_state;
