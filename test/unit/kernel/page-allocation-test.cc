// Loader-data pages below a limit: the limit taken down to a page end, the 4 GiB cap of 32-bit
// firmware, and release by size.

#include "kernel/efi/page-allocation.h"

#include <gtest/gtest.h>

#include "test/fake-firmware/firmware32.h"
#include "test/unit/kernel/efi-boot-env.h"

namespace {

class page_allocation_test : public efi_boot_test {
 protected:
  // The region reaches far above 4 GiB, so a low address in the 32-bit cases comes from the limit
  // and not from a lack of higher memory.
  page_allocation_test() { memory.add_region(EfiConventionalMemory, 0x100000, 16 * GIB / 4096); }
};

TEST_F(page_allocation_test, allocates_below_the_last_whole_page_under_the_limit) {
  struct limit_case {
    const char* name;
    uint64_t highest;
    bool firmware_64bit;
    // The limit is inclusive, so it has to be the last byte of a page: 0x80000800 lies inside the
    // page at 0x80000000, which can't be used whole, and the answer is 0x7fffffff.
    uint64_t asked;  // what AllocateMaxAddress gets
  };
  const limit_case cases[] = {
      {"a limit at a page end", 0x7fffffff, true, 0x7fffffff},
      {"a limit at a page start", 0x80000000, true, 0x7fffffff},
      {"a limit inside a page", 0x80000800, true, 0x7fffffff},
      {"no limit", ~uint64_t{0}, true, ~uint64_t{0}},
      {"32-bit firmware: below 4 GiB", ~uint64_t{0}, false, 0xffffffff},
      {"32-bit firmware: a lower limit stays", 0x7fffffff, false, 0x7fffffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    efi_state.firmware_is_32bit = c.firmware_64bit ? 0 : 1;
    fake_firmware32 firmware32;
    // The 32-bit table passes its calls on to the ordinary fake services, so both kinds of
    // firmware are recorded in the same page_calls and frees.
    firmware32.forward_to(&firmware.boot_services);
    efi_state.system_table = c.firmware_64bit ? &firmware.system_table
                                              : reinterpret_cast<efi_system_table*>(uintptr_t{firmware32.system_table});
    pages_owner pages;
    // One byte more than three pages, 12289 bytes, has to be rounded up to four pages, and the
    // release must give back the same four.
    ASSERT_EQ(allocate_pages_below(3 * 4096 + 1, c.highest, &pages), EFI_SUCCESS);
    uint64_t address = pages.get();
    const auto& call = memory.page_calls.back();
    EXPECT_EQ(call.type, AllocateMaxAddress);
    EXPECT_EQ(call.memory_type, EfiLoaderData);
    EXPECT_EQ(call.requested, c.asked);
    EXPECT_EQ(call.pages, 4u);
    EXPECT_EQ(address, call.address);
    EXPECT_LE(address + 4 * 4096 - 1, c.asked);
    pages.reset();
    EXPECT_EQ(memory.frees.back().address, address);
    EXPECT_EQ(memory.frees.back().pages, 4u);
  }
}

TEST_F(page_allocation_test, refuses_without_asking_when_nothing_can_fit) {
  pages_owner pages;
  // A limit inside the first page would otherwise wrap round to no limit at all.
  EXPECT_EQ(allocate_pages_below(4096, 0x800, &pages), EFI_OUT_OF_RESOURCES);
  // Rounding this size up to whole pages overflows 64 bits: adding 4095 wraps to 3994, which would
  // come out as zero pages.
  EXPECT_EQ(allocate_pages_below(~uint64_t{0} - 100, ~uint64_t{0}, &pages), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(memory.page_calls.empty());
  EXPECT_FALSE(pages);
}

TEST_F(page_allocation_test, a_failed_allocation_leaves_the_owner_empty) {
  memory.allocate_pages_answers = {EFI_OUT_OF_RESOURCES};
  pages_owner pages;
  EXPECT_EQ(allocate_pages_below(4096, 0xffffffff, &pages), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(pages);
  EXPECT_TRUE(memory.frees.empty());
}

TEST_F(page_allocation_test, releasing_nothing_calls_nothing) {
  // The address is not zero but the size is, so it is the size that decides whether there is
  // anything to release.
  pages_owner{0x100000, pages_free{0}}.reset();
  EXPECT_TRUE(memory.frees.empty());
}

}  // namespace
