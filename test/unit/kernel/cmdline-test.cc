/*
 * Checks how options are found in a kernel command line, on two levels. The lookups ending in _in
 * take the line as an argument, while lookup_option_value and lookup_option_flag reach it through
 * the address in the boot parameter page, so their tests map host text into simulated memory and
 * then set that address. A value lookup returns a length or -1; a flag lookup returns a position
 * counted from 1, 0 when the word is absent and -1 when there is no line. The last tests cover the
 * comma list matcher, the in-place option splitter and the blank skipper.
 */
#include "kernel/decompressor/cmdline.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/string-lib.h"
#include "test/unit/kernel/kernel-test-env.h"

namespace {

class cmdline_lookup : public kernel_test {};

// The return value is the full length of the option's value, even when the copy was cut to fit, so
// a caller detects truncation by comparing it with the buffer size.
TEST_F(cmdline_lookup, value_lookup_takes_the_last_word_and_bounds_the_copy) {
  struct value_case {
    const char* line;
    const char* name;
    // Passed on as the buffer size, so it must not exceed the 64 bytes of the local buffer.
    int size;
    int length;
    const char* stored;
  };
  // Forty characters into a size of 32 leave room for 31 and the terminator, yet the lookup still
  // returns 40.
  const std::string forty_line = "x=" + std::string(40, 'v');
  const std::string thirty_one(31, 'v');
  // The literal holding \x01 is split in two because the c that follows is a hex digit and would
  // otherwise become part of the escape.
  const value_case cases[] = {
      {"a=1 b=2 a=3", "a", 32, 1, "3"},
      {"a=12345 a=x", "a", 32, 1, "x"},  // a shorter later value is terminated after itself
      {forty_line.c_str(), "x", 32, 40, thirty_one.c_str()},
      {"quiet console=ttyS0,115200", "console", 64, 12, "ttyS0,115200"},
      {"a=1\tb=2\x01"
       "c=3",
       "c", 8, 1, "3"},  // every byte up to 0x20 separates words
      {"ab=1", "a", 8, -1, ""},
      {"a", "a", 8, -1, ""},  // a word that ends after the name without '=' does not count
      {"xa=1", "a", 8, -1, ""},
      {"a b=2", "ab", 8, -1, ""},
      {"a ab=2", "ab", 8, 1, "2"},  // a mismatch on a separator starts the next word at once
      {"a=", "a", 8, 0, ""},
      {"a=b=c", "a", 8, 3, "b=c"},
      {"", "a", 8, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    char buffer[64];
    // Filling with '#' exposes a lookup that forgets its terminator: the string comparison would
    // run on into the marks.
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(lookup_option_value_in(c.line, c.name, buffer, c.size), c.length);
    EXPECT_STREQ(buffer, c.stored);
  }
}

// Size 0 must not write even a terminator, so the three marks survive. Size 1 has room for the
// terminator alone. Both still return the full length of 3.
TEST_F(cmdline_lookup, value_lookup_with_size_0_or_1_only_measures) {
  char buffer[4] = {'#', '#', '#', 0};
  EXPECT_EQ(lookup_option_value_in("a=xyz", "a", buffer, 0), 3);
  EXPECT_STREQ(buffer, "###");
  EXPECT_EQ(lookup_option_value_in("a=xyz", "a", buffer, 1), 3);
  EXPECT_STREQ(buffer, "");
}

TEST_F(cmdline_lookup, flag_lookup_finds_the_first_exact_word) {
  struct flag_case {
    const char* line;
    const char* name;
    // Counted from 1 so that 0 can mean absent. In "nokaslrx nokaslr" the match starts at index 9,
    // after the longer word and a space, which gives 10.
    int position;
  };
  const flag_case cases[] = {
      {"a=1 b=2 a=3", "a", 0},
      {"a=1 b=2 a=3", "a=1", 1},
      {"a=1 b=2 a=3", "a=3", 9},
      {"nokaslrx nokaslr", "nokaslr", 10},
      {"quiet nokaslr", "nokaslr", 7},
      {"nokaslr nokaslr", "nokaslr", 1},
      {"  nokaslr\tquiet", "nokaslr", 3},
      {"a nokasl", "nokaslr", 0},
      {"mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17},
      {"x nokaslr", "nokaslr", 3},
      {"", "nokaslr", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " / " + c.name);
    EXPECT_EQ(lookup_option_flag_in(c.line, c.name), c.position);
  }
}

// Having no line differs from not finding the word: the flag lookup gives -1 rather than 0, and
// the value lookup does not touch the buffer at all.
TEST_F(cmdline_lookup, without_a_command_line_lookups_give_minus_one_and_leave_the_buffer) {
  char buffer[4] = "###";
  EXPECT_EQ(lookup_option_value_in(nullptr, "a", buffer, 4), -1);
  EXPECT_EQ(lookup_option_flag_in(nullptr, "a"), -1);
  EXPECT_EQ(boot_cmdline_address(), 0u);
  EXPECT_EQ(lookup_option_value("a", buffer, 4), -1);
  EXPECT_EQ(lookup_option_flag("a"), -1);
  EXPECT_STREQ(buffer, "###");

  // A null page pointer has to be handled before the address is read from it, with the same result
  // as an address of 0.
  decompressor_state.active_boot_param_page = nullptr;
  EXPECT_EQ(lookup_option_flag("a"), -1);
}

TEST_F(cmdline_lookup, the_page_names_the_line_by_both_address_halves) {
  char text[] = "quiet earlyprintk=serial,ttyS1 nokaslr";
  // Lies above 4 GiB, so the lookup fails if either 32-bit half of the address is dropped.
  constexpr uint64_t HIGH_ADDRESS = 0x1'2345'6780;
  memory.map(HIGH_ADDRESS, text, sizeof(text));
  set_cmdline_address(HIGH_ADDRESS);
  EXPECT_EQ(boot_cmdline_address(), HIGH_ADDRESS);

  char buffer[32];
  EXPECT_EQ(lookup_option_value("earlyprintk", buffer, sizeof(buffer)), 12);
  EXPECT_STREQ(buffer, "serial,ttyS1");
  // "quiet " takes 6 characters and the earlyprintk option with its space 25, so nokaslr starts at
  // index 31 and is reported as 32.
  EXPECT_EQ(lookup_option_flag("nokaslr"), 32);
  EXPECT_EQ(lookup_option_flag("debug"), 0);
}

TEST_F(cmdline_lookup, lookups_stop_at_the_end_of_the_scan_window) {
  // A line with no NUL: only up to (start & ~0xf) + 0x10000 may be read.
  constexpr size_t START = 5;
  constexpr size_t BUFFER = CMDLINE_SCAN_WINDOW + 64;
  // The 16-byte alignment makes base equal to line with its low four bits cleared, so the window
  // ends exactly at base + CMDLINE_SCAN_WINDOW, whatever START is below 16.
  std::unique_ptr<char, decltype(&std::free)> storage(static_cast<char*>(std::aligned_alloc(16, BUFFER)), std::free);
  char* base = storage.get();
  std::memset(base, ' ', BUFFER);
  char* line = base + START;
  std::memcpy(line, "early=1", 7);
  const char inside[] = "edge=ok";
  std::memcpy(base + CMDLINE_SCAN_WINDOW - 16, inside, sizeof(inside) - 1);
  // The next byte is a space, so reading just one byte past the window would turn this into a
  // match. The expected 0 therefore pins the limit to the byte.
  std::memcpy(base + CMDLINE_SCAN_WINDOW - 4, "flag", 4);  // ends at the window end, not at a NUL
  std::memcpy(base + CMDLINE_SCAN_WINDOW + 1, "late=1", 6);
  // Stops a scan that ignores the window inside the allocation, so that it fails an expectation
  // instead of running off the buffer.
  base[BUFFER - 1] = 0;

  char buffer[8];
  EXPECT_EQ(lookup_option_value_in(line, "early", buffer, sizeof(buffer)), 1);
  EXPECT_EQ(lookup_option_value_in(line, "edge", buffer, sizeof(buffer)), 2);
  EXPECT_EQ(lookup_option_value_in(line, "late", buffer, sizeof(buffer)), -1);
  EXPECT_EQ(lookup_option_flag_in(line, "flag"), 0);
  EXPECT_EQ(lookup_option_flag_in(line, "early=1"), 1);

  // The window follows the address the page names, not where the host happens to keep it.
  constexpr uint64_t PHYSICAL = 0x8'0000'0000 + START;
  // The mapping reaches past the window and includes the late option, so the -1 below comes from
  // the scan limit and not from unmapped memory.
  memory.map(PHYSICAL, line, BUFFER - START);
  set_cmdline_address(PHYSICAL);
  EXPECT_EQ(lookup_option_value("late", buffer, sizeof(buffer)), -1);
  EXPECT_EQ(lookup_option_value("edge", buffer, sizeof(buffer)), 2);
}

TEST_F(cmdline_lookup, word_in_comma_list_matches_whole_items) {
  struct list_case {
    const char* list;
    const char* word;
    bool found;
  };
  const list_case cases[] = {
      {"nochunk,debug", "debug", true},
      {"nochunk,debug", "nochunk", true},
      {"nochunk,debugx", "debug", false},
      {"deb,debug", "debug", true},
      {"debug", "deb", false},
      {"", "debug", false},
      {"a,,b", "", true},
      {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.word);
    EXPECT_EQ(word_in_comma_list(c.list, c.word), c.found);
  }
}

TEST_F(cmdline_lookup, split_next_option_walks_a_line_and_removes_quotes) {
  struct option {
    std::string param;
    const char* value;  // null: no '='
  };
  struct split_case {
    const char* line;
    std::vector<option> options;
  };
  const split_case cases[] = {
      {"foo=\"a b\" bar", {{"foo", "a b"}, {"bar", nullptr}}},
      {"\"quoted name=x y\" z", {{"quoted name", "x y"}, {"z", nullptr}}},
      {"a=b=c  \t d", {{"a", "b=c"}, {"d", nullptr}}},
      {"=x y", {{"=x", nullptr}, {"y", nullptr}}},  // an '=' first names no value
      {"initrd=\\a.img initrd=\\b.img", {{"initrd", "\\a.img"}, {"initrd", "\\b.img"}}},
      {"nbsp\xa0next", {{"nbsp", nullptr}, {"next", nullptr}}},
      {"\"", {{"", nullptr}}},
      {"v=\"", {{"v", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = c.line;
    // The splitter takes a mutable pointer and ends names and values inside the text, so each case
    // works on its own writable, terminated copy.
    std::vector<char> writable(text.begin(), text.end());
    writable.push_back(0);
    char* p = writable.data();
    size_t i = 0;
    do {
      ASSERT_LT(i, c.options.size());
      char* param = nullptr;
      // A non-null marker, so that a null afterwards proves the splitter stored it. It must not be
      // dereferenced.
      char* value = reinterpret_cast<char*>(1);
      p = split_next_option(p, &param, &value);
      EXPECT_EQ(std::string(param), c.options[i].param);
      if (c.options[i].value)
        EXPECT_STREQ(value, c.options[i].value);
      else
        EXPECT_EQ(value, nullptr);
      // Counting the options catches a walk that ends early; the assertion at the top of the loop
      // catches one that runs too long.
      i++;
    } while (*p);
    EXPECT_EQ(i, c.options.size());
  }
}

TEST_F(cmdline_lookup, skip_blanks_stops_at_the_first_non_space) {
  // The byte 0xa0 counts as a blank too, so four bytes are skipped before the x.
  const char text[] = " \t\n\xa0x y";
  EXPECT_EQ(skip_blanks(text), text + 4);
  const char empty[] = "";
  EXPECT_EQ(skip_blanks(empty), empty);
}

}  // namespace
