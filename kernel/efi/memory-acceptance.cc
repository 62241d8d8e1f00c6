// The memory acceptance request.

#include "kernel/efi/memory-acceptance.h"

#include "kernel/efi/efi-calls.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/protocol/memory-acceptance.h"
#include "platform/efi/status.h"

void request_unaccepted_memory() {
  void* interface = nullptr;
  if (efi_locate_protocol(EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID, &interface) != EFI_SUCCESS || !interface)
    return;
  auto* protocol = static_cast<efi_memory_acceptance_protocol*>(interface);
  if (protocol->AllowUnacceptedMemory(protocol) != EFI_SUCCESS)
    stub_log("\0013ERROR: Memory acceptance protocol failed\n");
}
