#pragma once
// The firmware's image services and their judges: the two security protocols, whose original
// functions record every call and answer a configured status; a LoadImage that asks them the
// way firmware does and keeps the image when they refuse; StartImage and UnloadImage; and the
// shim first-stage loader's lock protocol (its Verify built with shim's calling convention, so
// that a call in the firmware's puts the arguments in the wrong registers) and image loader.

#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/security-arch.h"
#include "platform/efi/protocol/shim-lock.h"
#include "test/fake-firmware/handles.h"

struct fake_security {
  struct call {
    bool security2;  // which protocol's original was called
    const void* self;
    uint32_t authentication_status;
    const efi_device_path_protocol* path;
    const void* buffer;
    size_t size;
    bool boot_policy;
  };

  efi_security_arch_protocol security{};
  efi_security2_arch_protocol security2{};
  efi_status answer = EFI_SECURITY_VIOLATION;  // of both originals
  std::vector<call> calls;

  fake_security();
  fake_security(const fake_security&) = delete;
  fake_security& operator=(const fake_security&) = delete;
  ~fake_security();

  // Installs each protocol on a handle of its own in the handle database of fw.
  void install(fake_firmware& fw, bool with_security = true, bool with_security2 = true);
  // The originals, as they sit in the slots before and after an override.
  static efi_security_file_authentication_state original();
  static efi_security2_file_authentication original2();
};

struct fake_image_services {
  struct image {
    efi_loaded_image_protocol loaded{};
    std::vector<uint8_t> source;  // a copy of the buffer LoadImage got
    bool loaded_live = true;
  };
  struct load_call {
    const efi_device_path_protocol* path;
    const void* buffer;
    size_t size;
    bool boot_policy;
    efi_handle parent;
    // The slots of the security protocols while LoadImage ran (null: protocol absent).
    efi_security_file_authentication_state security_slot;
    efi_security2_file_authentication security2_slot;
  };

  std::list<image> images;
  std::vector<load_call> loads;
  // LoadImage, when the security protocols refuse: EFI_SECURITY_VIOLATION with the image's
  // handle, as firmware answers.
  // StartImage calls start (when set) with the image's handle and its loaded image, or answers
  // start_status.
  std::function<efi_status(efi_handle, efi_loaded_image_protocol*)> start;
  efi_status start_status = EFI_UNSUPPORTED;
  size_t starts = 0;
  size_t unloads = 0;

  fake_image_services() = default;
  fake_image_services(const fake_image_services&) = delete;
  fake_image_services& operator=(const fake_image_services&) = delete;
  ~fake_image_services();
  void install(fake_firmware& fw);
  // Images loaded and not unloaded yet.
  size_t live() const;
};

struct fake_shim {
  shim_lock_protocol lock{};
  int image_loader = 0;  // only its presence counts
  efi_status verify_answer = EFI_SUCCESS;
  struct verify_call {
    const void* buffer;
    uint32_t size;
    std::vector<uint8_t> bytes;  // what the buffer held, when size is small enough to keep
  };
  std::vector<verify_call> verifies;

  fake_shim();
  fake_shim(const fake_shim&) = delete;
  fake_shim& operator=(const fake_shim&) = delete;
  ~fake_shim();
  // Installs the lock protocol, and the image loader when asked, in the handle database of fw.
  void install(fake_firmware& fw, bool with_image_loader);
};
