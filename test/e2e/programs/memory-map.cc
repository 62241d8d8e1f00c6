// Test program: reports the firmware's memory map on the serial port, one record per descriptor,
// and leaves QEMU through isa-debug-exit. The end-to-end tests convert it into an e820 table in
// Python and compare that with the table the kernel image hands to the kernel proper.
//
//   MEMMAP: descriptor_size=0x<16 hex>
//   MEMMAP: descriptor=0x<type>,0x<start>,0x<pages>,0x<attribute>
//   MEMMAP: done

#include <cstddef>
#include <cstdint>

#include "platform/efi/boot-services.h"
#include "platform/efi/status.h"
#include "platform/efi/system-table.h"
#include "test/e2e/programs/program-util.h"

const char PROGRAM_TAG[] = "MEMMAP";

namespace {

constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
// QEMU exits with (value << 1) | 1.
constexpr uint8_t EXIT_SUCCESS_CODE = 0x10;
constexpr uint8_t EXIT_FAILURE_CODE = 0x11;
// Room for the map to grow by the buffer's own allocation.
constexpr size_t SPARE_DESCRIPTORS = 16;

bool report_memory_map() {
  size_t size = 0;
  size_t key = 0;
  size_t descriptor_size = 0;
  uint32_t version = 0;
  efi_status s = BS->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
  if (s != EFI_BUFFER_TOO_SMALL || descriptor_size < sizeof(efi_memory_descriptor))
    return report_error("size-query", s);
  size_t room = size + SPARE_DESCRIPTORS * descriptor_size;
  void* buffer = nullptr;
  s = BS->AllocatePool(EfiLoaderData, room, &buffer);
  if (s != EFI_SUCCESS)
    return report_error("allocate", s);
  size = room;
  s = BS->GetMemoryMap(&size, static_cast<efi_memory_descriptor*>(buffer), &key, &descriptor_size, &version);
  if (s != EFI_SUCCESS)
    return report_error("get-memory-map", s);

  put("MEMMAP: descriptor_size=");
  put_hex_number(descriptor_size, 16);
  end_line();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  for (size_t offset = 0; offset + descriptor_size <= size; offset += descriptor_size) {
    efi_memory_descriptor d;
    memcpy(&d, bytes + offset, sizeof d);
    put("MEMMAP: descriptor=");
    put_hex_number(d.Type, 8);
    put(",");
    put_hex_number(d.PhysicalStart, 16);
    put(",");
    put_hex_number(d.NumberOfPages, 16);
    put(",");
    put_hex_number(d.Attribute, 16);
    end_line();
  }
  BS->FreePool(buffer);
  return true;
}

}  // namespace

extern "C" efi_status EFIAPI efi_main(efi_handle, efi_system_table* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  // Records start on a line of their own, whatever the firmware printed last.
  end_line();
  bool ok = report_memory_map();
  put("MEMMAP: done");
  end_line();
  outb(DEBUG_EXIT_PORT, ok ? EXIT_SUCCESS_CODE : EXIT_FAILURE_CODE);
  // Only without the exit device do we get here.
  return ok ? EFI_SUCCESS : EFI_ABORTED;
}
