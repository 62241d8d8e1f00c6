// The PE entry point, the main flow and halting.

#include "src/boot/stub.h"

#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/rng.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"

efi_system_table* ST = nullptr;
efi_boot_services* BS = nullptr;
efi_runtime_services* RT = nullptr;

uint64_t stack_canary = 0x7c3f19a5e2d04b68;

// Defined by the link: the first byte of the image's code (a host executable has the same
// symbol), mixed into the canary when the firmware has no RNG.
extern "C" const uint8_t __executable_start[];

constexpr uint64_t MESSAGE_PAUSE_USEC = 2'500'000;
constexpr uint32_t MESSAGE_PAUSE_MAX_MESSAGES = 4;
constexpr uint64_t HALT_STALL_USEC = 60'000'000;

void message_pause() {
  if (log_count == 0)
    return;
  uint32_t n = log_count < MESSAGE_PAUSE_MAX_MESSAGES ? log_count : MESSAGE_PAUSE_MAX_MESSAGES;
  BS->Stall(n * MESSAGE_PAUSE_USEC);
  log_count = 0;
}

// No guard word here: the value it would compare changes while this runs.
__attribute__((no_stack_protector)) void stack_canary_init() {
  efi_rng_protocol* rng = nullptr;
  if (BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&rng)) == EFI_SUCCESS &&
      rng) {
    uint64_t random = 0;
    // Only a complete answer replaces the build-time value; a failing RNG leaves it as it is.
    if (rng->GetRNG(rng, nullptr, sizeof(random), reinterpret_cast<uint8_t*>(&random)) == EFI_SUCCESS)
      stack_canary = random;
    return;
  }
  stack_canary ^= reinterpret_cast<uintptr_t>(__executable_start);
}

void halt_forever() {
  for (;;) {
    if (BS)
      BS->Stall(HALT_STALL_USEC);
    else
      asm volatile("pause" ::: "memory");
  }
}

void print_and_halt(const char16_t* message) {
  efi_simple_text_output_protocol* con = ST ? ST->ConOut : nullptr;
  if (con) {
    if (con->Mode->CursorColumn > 0)
      console_output(con, u"\r\n");
    con->SetAttribute(con, EFI_LIGHTRED | EFI_BLACK);
    console_output(con, message);
  }
  halt_forever();
}

__attribute__((no_stack_protector)) void stack_check_failed() {
  print_and_halt(u"corvane-boot: Stack check failed, halting.");
}

efi_status run(efi_handle stub_image) {
  efi_loaded_image_protocol* loaded_image = nullptr;
  efi_status s = BS->HandleProtocol(stub_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                    reinterpret_cast<void**>(&loaded_image));
  if (s != EFI_SUCCESS)
    return log_error(s, "Error getting a LoadedImageProtocol handle: %m");

  // Everything from argument processing on comes with section discovery.
  return log_error(EFI_UNSUPPORTED, "Section discovery is not built yet: %m");
}

__attribute__((no_stack_protector)) efi_status EFIAPI stub_pe_entry(efi_handle image,
                                                                  efi_system_table* system_table) {
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;
  ST = system_table;

  stack_canary_init();
  efi_status status = run(image);
  message_pause();
  return status;
}
