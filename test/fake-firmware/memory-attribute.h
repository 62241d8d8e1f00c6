#pragma once
// The memory-attribute protocol over a map of page attributes: records every call and keeps the
// attributes each page holds, refusing what the firmware refuses (a range that is empty or not
// page-aligned, bits other than RP, XP and RO). It changes no host protection: the ranges and
// attributes are what tests look at.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <vector>

#include "platform/efi/protocol/memory-attribute.h"
#include "test/fake-firmware/handles.h"

struct memory_attribute_call {
  enum kind_t { get, set, clear } kind;
  uint64_t base;
  uint64_t length;
  uint64_t attributes;  // asked to set or clear; for get, what was reported
  efi_status status;

  bool operator==(const memory_attribute_call&) const = default;
};

struct fake_memory_attribute {
  efi_memory_attribute_protocol proto{};  // first: the protocol pointer is the wrapper's address
  std::vector<memory_attribute_call> calls;
  std::map<uint64_t, uint64_t> page_attributes;  // page address -> attributes; a page not here has none
  // The Set or Clear call of this number (0 = the first of either) fails with fail_status and
  // changes nothing.
  size_t fail_at = SIZE_MAX;
  efi_status fail_status = EFI_DEVICE_ERROR;
  // Every Set (Clear) call that passes the protocol's checks answers this, changing nothing,
  // when it is not EFI_SUCCESS.
  efi_status set_status = EFI_SUCCESS;
  efi_status clear_status = EFI_SUCCESS;
  // Runs after each call is recorded, with the call (say, to look at the range's bytes then).
  std::function<void(const memory_attribute_call&)> observer;

  fake_memory_attribute();
  fake_memory_attribute(const fake_memory_attribute&) = delete;
  fake_memory_attribute& operator=(const fake_memory_attribute&) = delete;

  // Registers the protocol on its own handle.
  void install(fake_handles& handles);
  // The same on the handle database installed in fw.
  void install(fake_firmware& fw) { install(fw.handle_database()); }

  uint64_t attributes_of(uint64_t page) const;
  // The calls of one kind, in order.
  std::vector<memory_attribute_call> calls_of(memory_attribute_call::kind_t kind) const;

  efi_status change(memory_attribute_call::kind_t kind, uint64_t base, uint64_t length, uint64_t attributes);
  efi_status get(uint64_t base, uint64_t length, uint64_t* attributes);

 private:
  size_t changes_ = 0;
};

// Readable test failures.
void PrintTo(const memory_attribute_call& call, std::ostream* os);
