// Making the placed kernel's code executable: through the memory-attribute protocol (whole
// pages, read-only then executable), else through the DXE services' memory space, else nothing.

#include "kernel/efi/kernel-protection.h"

#include <gtest/gtest.h>

#include "kernel/efi/efi-globals.h"
#include "test/fake-firmware/dxe-services.h"
#include "test/fake-firmware/memory-attribute.h"
#include "test/unit/kernel/efi-boot-env.h"

namespace {

using space_set = fake_kernel_dxe_services::set_call;

// Adds nothing to the base fixture, whose firmware, console and log() the tests use; it only gives
// them their own suite name.
class kernel_protection_test : public efi_boot_test {};

TEST_F(kernel_protection_test, the_protocol_makes_whole_pages_read_only_and_executable) {
  fake_memory_attribute attributes;
  attributes.install(firmware);
  efi_state.memory_attribute = &attributes.proto;
  struct range_case {
    const char* name;
    uint64_t start;
    uint64_t size;
    std::vector<memory_attribute_call> want;
  };
  // The calls are compared in order: a page becomes read-only before it becomes executable, so it
  // is not writable and executable in between. The range 0x1000a9a to 0x1000aaa lies in one page
  // and becomes 0x1000000 to 0x1001000; an end of 0x1001001 rounds up to 0x1002000.
  const range_case cases[] = {
      {"aligned",
       0x1000000,
       0x3000,
       {{memory_attribute_call::set, 0x1000000, 0x3000, EFI_MEMORY_RO, EFI_SUCCESS},
        {memory_attribute_call::clear, 0x1000000, 0x3000, EFI_MEMORY_XP, EFI_SUCCESS}}},
      {"an unaligned start covers its whole first page",
       0x1000a9a,
       0x10,
       {{memory_attribute_call::set, 0x1000000, 0x1000, EFI_MEMORY_RO, EFI_SUCCESS},
        {memory_attribute_call::clear, 0x1000000, 0x1000, EFI_MEMORY_XP, EFI_SUCCESS}}},
      {"an unaligned end covers its whole last page",
       0x1000000,
       0x1001,
       {{memory_attribute_call::set, 0x1000000, 0x2000, EFI_MEMORY_RO, EFI_SUCCESS},
        {memory_attribute_call::clear, 0x1000000, 0x2000, EFI_MEMORY_XP, EFI_SUCCESS}}},
      {"an empty range needs no call", 0x1000000, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    attributes.calls.clear();
    EXPECT_EQ(protect_kernel_range(c.start, c.size), EFI_SUCCESS);
    EXPECT_EQ(attributes.calls, c.want);
  }
  // The log is not cleared between the cases, so this one check covers them all.
  EXPECT_EQ(log(), "");
}

TEST_F(kernel_protection_test, protocol_failures_warn_and_return_their_status) {
  fake_memory_attribute attributes;
  attributes.install(firmware);
  efi_state.memory_attribute = &attributes.proto;
  attributes.set_status = EFI_ACCESS_DENIED;
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x1000), EFI_ACCESS_DENIED);
  EXPECT_EQ(log(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");
  // Only the set call was made: when the pages cannot be made read-only, they are not made
  // executable either.
  EXPECT_EQ(attributes.calls.size(), 1u);

  // Drops the first warning, so that the next comparison sees only the second one.
  console.outputs.clear();
  attributes.set_status = EFI_SUCCESS;
  attributes.clear_status = EFI_UNSUPPORTED;
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x1000), EFI_UNSUPPORTED);
  EXPECT_EQ(log(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

// The descriptor is filled by position: capabilities are 0, attributes come before the type, and
// both handles are null. The parameters take the type first.
efi_gcd_memory_space_descriptor space(uint64_t base, uint64_t length, efi_gcd_memory_type type, uint64_t attributes) {
  return {base, length, 0, attributes, type, nullptr, nullptr};
}

TEST_F(kernel_protection_test, dxe_services_lift_protection_of_system_memory) {
  fake_kernel_dxe_services dxe(firmware);
  efi_state.dxe_services = &dxe.table;
  dxe.spaces = {space(0x0, 0x1000000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP),
                space(0x1000000, 0x2000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB),
                space(0x1002000, 0x1000, EfiGcdMemoryTypeMoreReliable, EFI_MEMORY_RO | EFI_MEMORY_WB),
                space(0x1003000, 0x1000, EfiGcdMemoryTypeReserved, EFI_MEMORY_XP),
                space(0x1004000, 0x10000000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP)};
  // From inside the first space to inside the last: each protected system-memory space loses its
  // protection over its overlap with the page-aligned range.
  EXPECT_EQ(protect_kernel_range(0xfff800, 0x5000), EFI_SUCCESS);
  // The range 0xfff800 to 0x1004800 is widened to 0xfff000 to 0x1005000. The first and last spaces
  // are cut to one page each. The second has neither RO nor XP and needs no call, the reserved one
  // is left alone despite XP, and the more reliable type counts as system memory.
  std::vector<space_set> want = {
      {0xfff000, 0x1000, EFI_MEMORY_WB}, {0x1002000, 0x1000, EFI_MEMORY_WB}, {0x1004000, 0x1000, EFI_MEMORY_WB}};
  EXPECT_EQ(dxe.sets, want);
  EXPECT_EQ(log(), "");
}

TEST_F(kernel_protection_test, dxe_failures_end_the_walk_not_the_boot) {
  fake_kernel_dxe_services dxe(firmware);
  efi_state.dxe_services = &dxe.table;
  dxe.spaces = {space(0x1000000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP),
                space(0x1001000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP)};
  dxe.set_status = EFI_ACCESS_DENIED;
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x2000), EFI_SUCCESS);
  // The second space is protected too, but the walk stops at the first refusal, so one attempt is
  // recorded. The status returned is still success.
  EXPECT_EQ(dxe.sets.size(), 1u);
  EXPECT_EQ(log(), "EFI stub: WARNING: Unable to unprotect memory range [01000000,01001000]: 800000000000000f\r\n");

  // An address no space describes ends the walk silently.
  console.outputs.clear();
  dxe.sets.clear();
  dxe.spaces.clear();
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x2000), EFI_SUCCESS);
  // This counter was not reset above: one call comes from the first walk and one from this one.
  EXPECT_EQ(dxe.descriptor_calls, 2);
  EXPECT_TRUE(dxe.sets.empty());
  EXPECT_EQ(log(), "");
}

// A zero-length answer, which would keep the walk at the same address for ever.
efi_status EFIAPI empty_space_at(efi_physical_address base, efi_gcd_memory_space_descriptor* out) {
  *out = {base, 0, 0, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory, nullptr, nullptr};
  // The status is success and the space is protected system memory, so only the zero length can
  // stop the walk.
  return EFI_SUCCESS;
}

TEST_F(kernel_protection_test, a_space_that_does_not_move_the_walk_on_ends_it) {
  fake_kernel_dxe_services dxe(firmware);
  efi_state.dxe_services = &dxe.table;
  dxe.table.GetMemorySpaceDescriptor = empty_space_at;
  // That this call returns at all is part of the test, as a walk advancing by the length would
  // stay at 0x1000000.
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x2000), EFI_SUCCESS);
  EXPECT_TRUE(dxe.sets.empty());
}

// Neither efi_state pointer is set here. This counts as success and gives no warning, so a caller
// cannot tell from the status that no attribute was changed.
TEST_F(kernel_protection_test, without_either_nothing_is_done) {
  EXPECT_EQ(protect_kernel_range(0x1000000, 0x2000), EFI_SUCCESS);
  EXPECT_EQ(log(), "");
}

}  // namespace
