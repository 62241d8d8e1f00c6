#pragma once
// A firmware variable store for the kernel-side fake firmware: GetVariable and SetVariable with
// attributes, per-variable failures, and a hook that runs before each GetVariable answers.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/efi/status.h"
#include "test/fake-firmware/firmware.h"

struct fake_kernel_variables {
  struct variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  using key = std::pair<std::u16string, std::string>;  // name, GUID bytes

  explicit fake_kernel_variables(fake_firmware& firmware);
  fake_kernel_variables(const fake_kernel_variables&) = delete;
  fake_kernel_variables& operator=(const fake_kernel_variables&) = delete;
  ~fake_kernel_variables();

  void set(const std::u16string& name, const efi_guid& vendor, uint32_t attributes, std::vector<uint8_t> data);
  const variable* get(const std::u16string& name, const efi_guid& vendor) const;

  // GetVariable of the name answers this instead of looking when set.
  std::map<std::u16string, efi_status> get_status;
  // SetVariable answers this when set, changing nothing.
  efi_status set_status = EFI_SUCCESS;
  // Runs before every GetVariable answers (the store may be changed in it): the name and
  // whether the call passed a buffer.
  std::function<void(const std::u16string& name, bool with_buffer)> before_get;
  // Every SetVariable call: name, attributes, size.
  struct set_call {
    std::u16string name;
    uint32_t attributes;
    size_t size;
  };
  std::vector<set_call> set_calls;

  std::map<key, variable> store;

 private:
  fake_firmware& firmware_;
  efi_runtime_services previous_;
  fake_kernel_variables* previous_active_;
};
