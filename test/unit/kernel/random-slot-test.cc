// Slot selection for the kernel's physical placement: which descriptors give how many aligned
// slots, which slot a seed picks (more-reliable memory first), the checked arithmetic at the
// ends of the address space, and the allocation at the chosen slot.

#include "kernel/efi/random-slot.h"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/efi/stub-options.h"
#include "test/unit/kernel/efi-boot-env.h"

namespace {

// The highest 64-bit address; as an upper limit it excludes nothing.
constexpr uint64_t TOP = ~uint64_t{0};
// Size, alignment, lowest and highest address, then whether soft reservation is on. With size
// equal to alignment, an aligned 16 MiB region at or above 16 MiB gives 16 / 2 = 8 slots.
constexpr slot_request KERNEL_SLOTS{2 * MIB, 2 * MIB, 16 * MIB, TOP, true};

class random_slot_test : public efi_boot_test {};

struct count_case {
  const char* name;
  efi_memory_descriptor d;
  slot_request request;
  uint64_t want;
};

TEST_F(random_slot_test, counts_the_slots_of_a_descriptor) {
  const uint64_t pages_16m = 16 * MIB / 4096;
  // 0x4e00000 is 78 MiB. In 0 to 3 GiB the last start is 3072 - 78 = 2994 MiB and the first is 16
  // MiB, so the expected count is (2994 - 16) / 2 + 1 = 1490.
  slot_request kernel_size{0x4e00000, 2 * MIB, 16 * MIB, TOP, true};
  slot_request no_soft_reserve = KERNEL_SLOTS;
  no_soft_reserve.soft_reserve_enabled = false;
  slot_request below_32m = KERNEL_SLOTS;
  // The highest address is inclusive: the slot at 30 MiB ends at 32 MiB - 1 and still counts, so
  // the starts 16 to 30 MiB make 8 slots.
  below_32m.highest = 32 * MIB - 1;
  // Page-sized slots reach the ends of the address space. 2^52 pages are 2^64 bytes, which wraps
  // to 0 in 64 bits, while the single page at TOP - 4095 ends exactly on TOP and counts.
  slot_request pages_only{4096, 4096, 4096, TOP, true};
  // A slot is an aligned start with the whole size inside the region. From 8 to 32 MiB with size 4
  // MiB the starts are 16, 18 and so on to 28 MiB, so 7; from 17 to 25 MiB they are 18, 20 and 22
  // MiB, so 3.
  const count_case cases[] = {
      {"0 to 3 GiB for a large kernel", descriptor(EfiConventionalMemory, 0, 3 * GIB / 4096), kernel_size,
       (((3 * GIB - 1 - (0x4e00000 - 1)) & ~(2 * MIB - 1)) - 16 * MIB) / (2 * MIB) + 1},
      {"exactly one slot", descriptor(EfiConventionalMemory, 16 * MIB, 512), KERNEL_SLOTS, 1},
      {"wholly below the lowest address", descriptor(EfiConventionalMemory, 0, pages_16m), KERNEL_SLOTS, 0},
      {"across the lowest address",
       descriptor(EfiConventionalMemory, 8 * MIB, 24 * MIB / 4096),
       {4 * MIB, 2 * MIB, 16 * MIB, TOP, true},
       7},
      {"an unaligned region", descriptor(EfiConventionalMemory, 17 * MIB, 8 * MIB / 4096), KERNEL_SLOTS, 3},
      {"cut by the highest address", descriptor(EfiConventionalMemory, 16 * MIB, 1 * GIB / 4096), below_32m, 8},
      {"too small for the size", descriptor(EfiConventionalMemory, 16 * MIB, 511), KERNEL_SLOTS, 0},
      {"not conventional memory", descriptor(EfiBootServicesData, 16 * MIB, pages_16m), KERNEL_SLOTS, 0},
      {"hot-pluggable", descriptor(EfiConventionalMemory, 16 * MIB, pages_16m, EFI_MEMORY_HOT_PLUGGABLE), KERNEL_SLOTS,
       0},
      {"specific-purpose while reserved", descriptor(EfiConventionalMemory, 16 * MIB, pages_16m, EFI_MEMORY_SP),
       KERNEL_SLOTS, 0},
      {"specific-purpose with nosoftreserve", descriptor(EfiConventionalMemory, 16 * MIB, pages_16m, EFI_MEMORY_SP),
       no_soft_reserve, 8},
      {"no pages", descriptor(EfiConventionalMemory, 16 * MIB, 0), KERNEL_SLOTS, 0},
      {"a range that wraps past 2^64", descriptor(EfiConventionalMemory, TOP - 4095, 2), pages_only, 0},
      {"a page count that overflows", descriptor(EfiConventionalMemory, 16 * MIB, uint64_t{1} << 52), pages_only, 0},
      {"alignment that would carry past 2^64", descriptor(EfiConventionalMemory, 0xffffffffffe01000, 0x1ff),
       KERNEL_SLOTS, 0},
      {"the last page of the address space", descriptor(EfiConventionalMemory, TOP - 4095, 1), pages_only, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(descriptor_slot_count(c.d, c.request), c.want);
  }
}

struct pick_case {
  const char* name;
  std::vector<efi_memory_descriptor> map;
  slot_request request;
  uint32_t seed;
  efi_status status;
  uint64_t address;
};

// The expected slot index is seed * total / 2^32, rounded down. The two plain regions have 8 slots
// each: 0x80000000 gives index 8, the first slot at 64 MiB, and 0xffffffff gives index 15, at 64 +
// 7 * 2 = 78 MiB.
TEST_F(random_slot_test, the_seed_picks_one_slot) {
  const uint64_t pages_16m = 16 * MIB / 4096;
  std::vector<efi_memory_descriptor> two = {descriptor(EfiConventionalMemory, 16 * MIB, pages_16m),
                                            descriptor(EfiConventionalMemory, 64 * MIB, pages_16m)};
  // The more-reliable region takes the ordinary ones on both sides out of the draw: the total is
  // 8, not 24, so the largest seed gives index 7, at 78 MiB.
  std::vector<efi_memory_descriptor> mirrored = {
      descriptor(EfiConventionalMemory, 16 * MIB, pages_16m),
      descriptor(EfiConventionalMemory, 64 * MIB, pages_16m, EFI_MEMORY_MORE_RELIABLE),
      descriptor(EfiConventionalMemory, 128 * MIB, pages_16m)};
  // 2^33 page-sized slots: the seed times the total needs more than 64 bits.
  std::vector<efi_memory_descriptor> huge = {descriptor(EfiConventionalMemory, 16 * MIB, uint64_t{1} << 32),
                                             descriptor(EfiConventionalMemory, uint64_t{1} << 45, uint64_t{1} << 32)};
  // With these slots the product is 2^31 * 2^33 = 2^64, which 64 bits would turn into 0 and so
  // into the first region. The right index is 2^32, the first slot of the second region.
  slot_request pages_only{4096, 4096, 4096, TOP, true};
  const pick_case cases[] = {
      {"seed 0 takes the lowest slot", two, KERNEL_SLOTS, 0, EFI_SUCCESS, 16 * MIB},
      {"the largest seed takes the last slot", two, KERNEL_SLOTS, 0xffffffff, EFI_SUCCESS, 78 * MIB},
      {"half way is the first slot of the second region", two, KERNEL_SLOTS, 0x80000000, EFI_SUCCESS, 64 * MIB},
      {"more-reliable memory only, when there is some", mirrored, KERNEL_SLOTS, 0, EFI_SUCCESS, 64 * MIB},
      {"more-reliable memory only, at the top too", mirrored, KERNEL_SLOTS, 0xffffffff, EFI_SUCCESS, 78 * MIB},
      {"a total beyond 32 bits", huge, pages_only, 0x80000000, EFI_SUCCESS, uint64_t{1} << 45},
      {"no slot at all", {descriptor(EfiLoaderData, 16 * MIB, pages_16m)}, KERNEL_SLOTS, 0, EFI_OUT_OF_RESOURCES, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_map_bytes map(c.map);
    uint64_t address = 0;
    EXPECT_EQ(pick_random_slot(map.view(), c.request, c.seed, &address), c.status);
    EXPECT_EQ(address, c.address);
  }
}

// Each descriptor gives 2^52 - 2 page slots, as the page at 0 lies below the lowest address. 4096
// of them total 2^64 - 8192, so the next one carries the sum past 64 bits.
TEST_F(random_slot_test, slot_totals_that_overflow_are_refused) {
  // Overlapping descriptors of 2^52 pages each: no real map, but their slot counts add up past
  // 2^64.
  std::vector<efi_memory_descriptor> overlapping(4100, descriptor(EfiConventionalMemory, 0, (uint64_t{1} << 52) - 1));
  memory_map_bytes map(overlapping);
  // A recognisable value, to show that a refusal does not write the address.
  uint64_t address = 0x1234;
  EXPECT_EQ(pick_random_slot(map.view(), {4096, 4096, 4096, TOP, true}, 7, &address), EFI_LOAD_ERROR);
  EXPECT_EQ(address, 0x1234u);
}

TEST_F(random_slot_test, allocates_at_the_chosen_slot) {
  memory.add_region(EfiConventionalMemory, 0, 16 * MIB / 4096);
  memory.add_region(EfiConventionalMemory, 32 * MIB, 128 * MIB / 4096);
  pages_owner region;
  // One byte over 78 MiB, so the size must round up to 19969 pages. The region below 16 MiB lies
  // under the lowest address, and seed 0 takes the first slot of the other one.
  ASSERT_EQ(place_at_random_slot(0x4e00000 + 1, 2 * MIB, &region, 0, EfiLoaderCode, 16 * MIB, TOP), EFI_SUCCESS);
  EXPECT_EQ(region.get(), 32 * MIB);
  ASSERT_FALSE(memory.page_calls.empty());
  // AllocateAddress demands exactly the chosen address instead of leaving the choice to the
  // firmware.
  const auto& call = memory.page_calls.back();
  EXPECT_EQ(call.type, AllocateAddress);
  EXPECT_EQ(call.memory_type, EfiLoaderCode);
  EXPECT_EQ(call.pages, (0x4e00000u + 4096) / 4096);
  EXPECT_EQ(memory.region_at(32 * MIB)->Type, EfiLoaderCode);
  EXPECT_EQ(live_pool(), 0u);
  firmware.keep_live("the kernel is placed in the slot's pages");
}

TEST_F(random_slot_test, failures_come_back_with_their_status) {
  memory.add_region(EfiConventionalMemory, 32 * MIB, 64 * MIB / 4096);
  // Shared by all cases, since none of them may leave it owning pages.
  pages_owner region;
  struct failure_case {
    const char* name;
    uint64_t size;
    uint64_t alignment;
    efi_status map_answer;
    efi_status allocation_answer;
    efi_status want;
  };
  // A map failure of EFI_DEVICE_ERROR comes back as EFI_LOAD_ERROR, while the status of a failed
  // page allocation is passed on. TOP - 10 is refused because rounding it up to whole pages goes
  // past 2^64.
  const failure_case cases[] = {
      {"size 0", 0, 2 * MIB, EFI_SUCCESS, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"an alignment that is no power of two", 2 * MIB, 3 * MIB, EFI_SUCCESS, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"a size that does not fit in pages", TOP - 10, 2 * MIB, EFI_SUCCESS, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"no map", 2 * MIB, 2 * MIB, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_LOAD_ERROR},
      {"no region holds it", 128 * MIB, 2 * MIB, EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES},
      {"the allocation fails", 2 * MIB, 2 * MIB, EFI_SUCCESS, EFI_NOT_FOUND, EFI_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in every round, so an answer injected for one case does not carry into the next.
    memory.get_memory_map_answers = {c.map_answer};
    memory.allocate_pages_answers = {c.allocation_answer};
    EXPECT_EQ(place_at_random_slot(c.size, c.alignment, &region, 0, EfiLoaderCode, 16 * MIB, TOP), c.want);
    EXPECT_FALSE(region);
    EXPECT_EQ(live_pool(), 0u);
  }
}

TEST_F(random_slot_test, a_lowest_address_of_0_becomes_the_alignment) {
  memory.add_region(EfiConventionalMemory, 0, 64 * MIB / 4096);
  pages_owner region;
  // Memory is free from address 0, yet seed 0 gives 8 MiB: the raised lowest address keeps the
  // slot at 0 from being handed out.
  ASSERT_EQ(place_at_random_slot(4096, 8 * MIB, &region, 0, EfiLoaderData, 0, TOP), EFI_SUCCESS);
  EXPECT_EQ(region.get(), 8 * MIB);
}

}  // namespace
