#pragma once
// A variable store behind GetVariable and SetVariable, with UEFI semantics: the size query,
// delete by size 0 or attributes 0, append-write, attributes kept per variable and a rewrite
// with other attributes refused. Failures can be injected per variable name. Installed, it
// answers for the firmware until it goes; then the store installed before answers again.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test/fake-firmware/firmware.h"

struct fake_variables {
  struct variable {
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
  };
  using key = std::pair<std::array<uint8_t, 16>, std::u16string>;
  std::map<key, variable> store;

  // Per variable name: the status every GetVariable / SetVariable of it returns instead.
  std::map<std::u16string, efi_status> fail_get;
  std::map<std::u16string, efi_status> fail_set;
  // Run before each GetVariable call looks (with the name asked for and whether the call passed
  // a buffer) and after it answered (with the name): say, to change a variable between a size
  // query and the read.
  std::function<void(const std::u16string& name, bool with_buffer)> before_get;
  std::function<void(const std::u16string& name)> after_get;

  size_t get_calls = 0;
  size_t set_calls = 0;
  // Every SetVariable call with a name and a vendor, in order.
  struct set_call {
    std::u16string name;
    uint32_t attributes;
    size_t size;
  };
  std::vector<set_call> sets;

  fake_variables() = default;
  // Installs at once.
  explicit fake_variables(fake_firmware& fw) { install(fw); }
  fake_variables(const fake_variables&) = delete;
  fake_variables& operator=(const fake_variables&) = delete;
  void install(fake_firmware& fw);
  ~fake_variables();

  // Direct access for tests, bypassing the firmware rules (a size-0 variable can be stored).
  void put(const efi_guid& vendor, std::u16string_view name, std::vector<uint8_t> data, uint32_t attributes);
  void put_str16(const efi_guid& vendor, std::u16string_view name, std::u16string_view value, uint32_t attributes);
  const variable* find(const efi_guid& vendor, std::u16string_view name) const;
  bool erase(const efi_guid& vendor, std::u16string_view name);
  // A simulated reboot: only non-volatile variables are still there afterwards.
  void reboot();

  static key make_key(const efi_guid& vendor, std::u16string_view name);

 private:
  fake_variables* previous_ = nullptr;  // the store that answers again when this one goes
};
