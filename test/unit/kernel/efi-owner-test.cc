// The owner template: a move hands the resource over, a reset or the end of scope frees it once,
// and release gives it up; the deleter carries the size the release needs.

#include "kernel/efi/efi-owner.h"

#include <gtest/gtest.h>

#include <utility>

#include "kernel/efi/page-allocation.h"
#include "test/unit/kernel/efi-boot-env.h"

namespace {

class efi_owner_test : public efi_boot_test {
 protected:
  efi_owner_test() { memory.add_region(EfiConventionalMemory, 0x100000, 1024); }

  pages_owner take(uint64_t size) {
    pages_owner pages;
    EXPECT_EQ(allocate_pages_below(size, UINT64_MAX, &pages), EFI_SUCCESS);
    return pages;
  }
};

TEST_F(efi_owner_test, each_range_is_freed_once_with_its_own_size) {
  pages_owner a = take(3 * 4096);
  pages_owner b = take(4096 + 1);
  uint64_t a_address = a.get();
  uint64_t b_address = b.get();
  EXPECT_EQ(b.deleter().size, 4096u + 1);

  // Moved into a: b is empty, a's own range goes back first, with its own page count.
  a = std::move(b);
  EXPECT_FALSE(b);
  ASSERT_EQ(memory.frees.size(), 1u);
  EXPECT_EQ(memory.frees[0].address, a_address);
  EXPECT_EQ(memory.frees[0].pages, 3u);
  EXPECT_EQ(a.get(), b_address);

  pages_owner c{std::move(a)};
  EXPECT_FALSE(a);
  c.reset();
  ASSERT_EQ(memory.frees.size(), 2u);
  EXPECT_EQ(memory.frees[1].address, b_address);
  EXPECT_EQ(memory.frees[1].pages, 2u);
  c.reset();  // holds nothing now: nothing more to free
  EXPECT_EQ(memory.frees.size(), 2u);
  EXPECT_TRUE(memory.live.empty());
}

TEST_F(efi_owner_test, release_gives_the_range_up) {
  uint64_t address = 0;
  {
    pages_owner pages = take(4096);
    address = pages.release();
    EXPECT_FALSE(pages);
  }
  EXPECT_TRUE(memory.frees.empty());
  pages_owner{address, pages_free{4096}}.reset();
  EXPECT_TRUE(memory.live.empty());
}

TEST_F(efi_owner_test, a_pool_block_is_filled_only_on_success) {
  pool_ptr<uint32_t> block;
  firmware.fail_pool_after = 0;
  EXPECT_NE(pool_allocate(EfiLoaderData, sizeof(uint32_t), &block), EFI_SUCCESS);
  EXPECT_FALSE(block);
  firmware.fail_pool_after = -1;
  ASSERT_EQ(pool_allocate(EfiLoaderData, sizeof(uint32_t), &block), EFI_SUCCESS);
  EXPECT_TRUE(block);
  EXPECT_EQ(live_pool(), 1u);
  block.reset();
  EXPECT_EQ(live_pool(), 0u);
}

}  // namespace
