#pragma once
// The memory acceptance request of the EFI road: this image accepts memory itself (or records it
// for the kernel proper), so the firmware is asked to hand unaccepted memory over as it is.

// Asks the firmware's memory-acceptance protocol, when there is one; a failure is logged and the
// boot goes on (the firmware then accepts everything at the exit).
void request_unaccepted_memory();
