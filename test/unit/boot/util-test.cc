/*
 * Exercises the stub's basic helpers for memory, allocation, sorting and ownership on top of the
 * fake pool and page allocator. Helpers that assert are run as death tests: the child process must
 * end with FAKE_HALT_EXIT and print the assertion text, which is matched as a regular expression.
 * The fixture's own leak check backs up the explicit counts of live blocks and pages.
 */
#include "src/boot/util.h"

#include <cstring>
#include <utility>
#include <vector>

#include "test/unit/boot/test-env.h"

namespace {

class util : public stub_test {};

TEST_F(util, memory_primitives_ignore_null_and_zero) {
  char buf[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(memcpy_internal(nullptr, buf, 4), nullptr);
  EXPECT_EQ(memcpy_internal(buf, nullptr, 4), buf);
  EXPECT_EQ(memcpy_internal(buf, "xyz", 0), buf);
  EXPECT_EQ(memset_internal(nullptr, 0, 4), nullptr);
  EXPECT_EQ(memset_internal(buf, 'z', 0), buf);
  EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);

  // A null pointer sorts before a non-null one and two nulls are equal, so comparing never reads
  // through null.
  EXPECT_EQ(memcmp_internal(nullptr, buf, 1), -1);
  EXPECT_EQ(memcmp_internal(buf, nullptr, 1), 1);
  EXPECT_EQ(memcmp_internal(nullptr, nullptr, 1), 0);
  EXPECT_EQ(memcmp_internal("a", "b", 0), 0);
  // As signed chars, 0xff would be -1 and sort below 1, giving the opposite sign.
  EXPECT_EQ(memcmp_internal("\x01", "\xff", 1), -1);  // unsigned bytes
  EXPECT_EQ(memcmp_internal("abd", "abc", 3), 1);
}

TEST_F(util, memory_primitives_work_before_boot_services_are_known) {
  efi_boot_services* saved = BS;
  // With BS null, a primitive that went through the boot services would crash here. The pointer is
  // put back before the check, as the rest of the fixture relies on it.
  BS = nullptr;
  char buf[6] = "hello";
  memset_internal(buf, 'x', 2);
  // Source and target overlap. "hello" is "xxllo" by now, and the move gives "xxxll"; a plain
  // forward byte copy would smear the first x and give "xxxxx".
  memmove_internal(buf + 1, buf, 4);
  memcpy_internal(buf + 4, "!", 1);
  BS = saved;
  EXPECT_STREQ(buf, "xxxl!");
}

TEST_F(util, allocations_are_pool_memory_and_realloc_keeps_the_prefix) {
  auto* p = static_cast<char*>(xmalloc(8));
  std::memcpy(p, "1234567", 8);
  auto* q = static_cast<char*>(xrealloc(p, 8, 4));
  EXPECT_EQ(std::memcmp(q, "1234", 4), 0);
  // One live block after the resize means that the old block was freed and only the new one
  // remains.
  EXPECT_EQ(memory.live_pool(), 1u);
  xfree(q);
  xfree(nullptr);
  // A request for zero bytes still returns a real block, so a null result never has to be told
  // apart from a failure, and the block must be freed like any other.
  void* empty = xrealloc(nullptr, 0, 0);
  EXPECT_NE(empty, nullptr);
  xfree(empty);
}

TEST_F(util, allocation_failures_are_assertions) {
  // The injected failure is armed inside the statement, so it takes effect only in the child
  // process and the parent's allocator keeps working.
  EXPECT_EXIT(
      {
        memory.fail_after(0, 1);
        xmalloc(16);
      },
      ::testing::ExitedWithCode(FAKE_HALT_EXIT),
      "Assertion 'BS->AllocatePool\\(EfiLoaderData, size, &p\\) == EFI_SUCCESS' failed");
  // 2^63 * 2 is 2^64, which wraps to 0 in a 64-bit size. Without the overflow check this would ask
  // for a tiny block.
  EXPECT_EXIT(xmalloc_multiply(size_t{1} << 63, 2), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'MUL_ASSIGN_SAFE\\(&size, n\\)' failed");
  EXPECT_EXIT(
      {
        memory.fail_after(0, 1);
        xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0);
      },
      ::testing::ExitedWithCode(FAKE_HALT_EXIT),
      "Assertion 'BS->AllocatePages\\(type, memory_type, n_pages, &addr\\) == EFI_SUCCESS' failed");
  // Claiming 4 old bytes behind a null pointer is a contradiction and asserts; null is accepted
  // only with an old size of 0.
  EXPECT_EXIT(xrealloc(nullptr, 4, 8), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'p \\|\\| old_size == 0' failed");
}

TEST_F(util, aligned_pages_keep_only_the_aligned_block) {
  struct align_case {
    size_t alignment;
    size_t n_pages;
  };
  const align_case cases[] = {{4096, 3}, {1 << 16, 2}, {1 << 21, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alignment);
    page_range r = xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderData, c.n_pages, c.alignment, 0);
    EXPECT_EQ(r.addr % c.alignment, 0u);
    EXPECT_EQ(r.n_pages, c.n_pages);
    // Exactly the block's pages are still allocated.
    EXPECT_EQ(memory.live_pages(), c.n_pages);
    for (size_t i = 0; i < c.n_pages; i++)
      EXPECT_TRUE(memory.pages.count(r.addr + i * EFI_PAGE_SIZE));
    // Writes to the whole range to show that every page is usable. The pages are freed afterwards,
    // so the next case counts live pages from zero again.
    std::memset(reinterpret_cast<void*>(r.addr), 0x5a, c.n_pages * EFI_PAGE_SIZE);
    EXPECT_EQ(BS->FreePages(r.addr, r.n_pages), EFI_SUCCESS);
  }
  // 3 * 4096 = 12288 is a multiple of the page size but not a power of two.
  EXPECT_EXIT(xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderData, 1, 3 * 4096, 0),
              ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'ISPOWEROF2\\(alignment\\)' failed");
}

// Looks at the first character only, so "b1" and "b2" compare equal and the order of equal
// elements becomes visible.
int compare_first_char(const void* a, const void* b) {
  return static_cast<const char*>(a)[0] - static_cast<const char*>(b)[0];
}

TEST_F(util, sort_is_stable) {
  const char* names[] = {"b1", "a1", "b2", "a2"};
  void* array[4];
  for (int i = 0; i < 4; i++)
    array[i] = const_cast<char*>(names[i]);
  sort_pointer_array(array, 4, compare_first_char);
  std::vector<std::string> got;
  for (void* p : array)
    got.emplace_back(static_cast<const char*>(p));
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
  sort_pointer_array(nullptr, 0, compare_first_char);
  EXPECT_EXIT(sort_pointer_array(nullptr, 1, compare_first_char), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'array \\|\\| n_members == 0' failed");
}

TEST_F(util, owners_free_on_every_path) {
  {
    pool_ptr<char> p{static_cast<char*>(xmalloc(4))};
    pool_ptr<char> q{std::move(p)};
    // The move empties the source. If both still held the block, it would be freed twice at the
    // end of the scope.
    EXPECT_EQ(p.get(), nullptr);
    EXPECT_EQ(memory.live_pool(), 1u);
  }
  EXPECT_EQ(memory.live_pool(), 0u);

  auto* secret = static_cast<uint8_t*>(xmalloc(4));
  std::memset(secret, 0xff, 4);
  unique_owner<void*, secret_free> owner{secret, secret_free{4}};
  owner.reset();
  EXPECT_EQ(memory.live_pool(), 0u);
}

// A deleter that records what it released, so the test sees which deleter ran on what.
struct recording_free {
  std::vector<std::pair<int, uintptr_t>>* log = nullptr;
  int tag = 0;
  void operator()(uintptr_t v) const { log->push_back({tag, v}); }
};

TEST_F(util, owner_moves_carry_their_deleter_and_free_what_was_held) {
  std::vector<std::pair<int, uintptr_t>> log;
  using owner = unique_owner<uintptr_t, recording_free>;
  owner a{1, {&log, 10}};
  owner b{2, {&log, 20}};
  EXPECT_TRUE(a);
  EXPECT_EQ(a.deleter().tag, 10);

  a = std::move(b);  // a's old value goes with a's old deleter; a takes b's value and deleter
  EXPECT_EQ(log, (std::vector<std::pair<int, uintptr_t>>{{10, 1}}));
  EXPECT_FALSE(b);
  EXPECT_EQ(a.get(), 2u);
  EXPECT_EQ(a.deleter().tag, 20);

  // The value held so far, 2, goes to the deleter that came with it, tag 20, and not to the new
  // one, tag 30.
  a.reset(3, {&log, 30});
  EXPECT_EQ(log.back(), (std::pair<int, uintptr_t>{20, 2}));
  uintptr_t released = a.release();
  EXPECT_EQ(released, 3u);
  EXPECT_FALSE(a);
  a.reset();  // holds nothing: no deleter runs
  // release() hands the value out without running a deleter, so value 3 never shows up in the log.
  EXPECT_EQ(log.size(), 2u);
}

}  // namespace
