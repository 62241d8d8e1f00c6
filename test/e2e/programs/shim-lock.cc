// Shim stand-in: started as the removable-media program, it installs a shim lock protocol, as a
// shim first-stage loader leaves one for the stages after it, then starts \EFI\corvane\uki.efi
// through the firmware's LoadImage and reports on the serial port
//   SHIMLOCK: installed=0x<status>
//   SHIMLOCK: load=0x<status>
//   SHIMLOCK: status=0x<status>        (when the UKI was started)
//   SHIMLOCK: security-slots=<same|changed>  (the firmware's security functions after the UKI
//                                        returned, against those before it was loaded)
//   SHIMLOCK: verify-called            (if anything asked the stand-in to verify an image)
//   SHIMLOCK: done
// and leaves QEMU through isa-debug-exit. The stand-in verifies nothing: each of its functions
// refuses, so an image that only runs with its blessing cannot run.

#include "platform/efi/protocol/shim-lock.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/efi/boot-services.h"
#include "platform/efi/device-path.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/security-arch.h"
#include "platform/efi/status.h"
#include "platform/efi/system-table.h"
#include "test/e2e/programs/program-util.h"

extern const char PROGRAM_TAG[] = "SHIMLOCK";

namespace {

constexpr std::u16string_view UKI_PATH = u"\\EFI\\corvane\\uki.efi";

constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
// QEMU exits with status value * 2 + 1: 0x21 and 0x23.
constexpr uint8_t EXIT_SUCCESS_CODE = 0x10;
constexpr uint8_t EXIT_FAILURE_CODE = 0x11;

// The lock protocol's three entries as shim lays them out, in shim's convention: verify a
// buffer, hash one, read an image's context. Their arguments do not matter to a stand-in that
// refuses.
struct shim_lock_stand_in {
  efi_status(SHIMAPI* Verify)(const void* buffer, uint32_t size);
  efi_status(SHIMAPI* Hash)(void* data, uint32_t size, void* context, uint8_t* sha256, uint8_t* sha1);
  efi_status(SHIMAPI* Context)(void* data, uint32_t size, void* context);
};

bool verify_called = false;

efi_status SHIMAPI refuse_verify(const void*, uint32_t) {
  verify_called = true;
  return EFI_SECURITY_VIOLATION;
}

efi_status SHIMAPI refuse_hash(void*, uint32_t, void*, uint8_t*, uint8_t*) {
  verify_called = true;
  return EFI_UNSUPPORTED;
}

efi_status SHIMAPI refuse_context(void*, uint32_t, void*) {
  verify_called = true;
  return EFI_UNSUPPORTED;
}

// Filled in at run time: a static initialiser holding function pointers would need base
// relocations.
shim_lock_stand_in shim_lock;

// The functions in the firmware's two security slots (null: protocol absent).
struct security_slots {
  efi_security_file_authentication_state security;
  efi_security2_file_authentication security2;
};

security_slots read_security_slots() {
  security_slots slots{nullptr, nullptr};
  void* interface = nullptr;
  if (BS->LocateProtocol(&EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, &interface) == EFI_SUCCESS && interface)
    slots.security = static_cast<efi_security_arch_protocol*>(interface)->FileAuthenticationState;
  interface = nullptr;
  if (BS->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &interface) == EFI_SUCCESS && interface)
    slots.security2 = static_cast<efi_security2_arch_protocol*>(interface)->FileAuthentication;
  return slots;
}

void report_status(std::string_view key, efi_status s) {
  put("SHIMLOCK: ");
  put_status_field(key, s);
  end_line();
}

// Returns false on faults of the program itself; how the UKI fares is a result to report.
bool run(efi_handle self) {
  shim_lock.Verify = refuse_verify;
  shim_lock.Hash = refuse_hash;
  shim_lock.Context = refuse_context;
  efi_handle protocol_handle = nullptr;
  efi_status s =
      BS->InstallProtocolInterface(&protocol_handle, &SHIM_LOCK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &shim_lock);
  report_status("installed", s);
  if (s != EFI_SUCCESS)
    return false;

  efi_loaded_image_protocol* own = nullptr;
  s = BS->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&own));
  if (s != EFI_SUCCESS)
    return report_error("own-loaded-image", s);
  efi_device_path_protocol* path = nullptr;
  s = build_image_path(own->DeviceHandle, UKI_PATH, &path);
  if (s != EFI_SUCCESS)
    return report_error("image-path", s);
  const security_slots before = read_security_slots();
  efi_handle child = nullptr;
  // From a device path: the firmware applies its Secure Boot policy to the UKI.
  s = BS->LoadImage(false, self, path, nullptr, 0, &child);
  BS->FreePool(path);
  report_status("load", s);
  if (s == EFI_SUCCESS) {
    size_t exit_data_size = 0;
    char16_t* exit_data = nullptr;
    efi_status status = BS->StartImage(child, &exit_data_size, &exit_data);
    // The image's last console text may not have ended its line.
    if (ST->ConOut && ST->ConOut->Mode && ST->ConOut->Mode->CursorColumn > 0)
      end_line();
    report_status("status", status);
    const security_slots after = read_security_slots();
    put(after.security == before.security && after.security2 == before.security2 ? "SHIMLOCK: security-slots=same"
                                                                                 : "SHIMLOCK: security-slots=changed");
    end_line();
    if (exit_data)
      BS->FreePool(exit_data);
  } else if (s == EFI_SECURITY_VIOLATION && child) {
    BS->UnloadImage(child);
  }
  if (verify_called) {
    put("SHIMLOCK: verify-called");
    end_line();
  }
  return true;
}

}  // namespace

extern "C" efi_status EFIAPI efi_main(efi_handle image, efi_system_table* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  end_line();
  const bool ok = run(image);
  put("SHIMLOCK: done");
  end_line();
  outb(DEBUG_EXIT_PORT, ok ? EXIT_SUCCESS_CODE : EXIT_FAILURE_CODE);
  return ok ? EFI_SUCCESS : EFI_ABORTED;
}
