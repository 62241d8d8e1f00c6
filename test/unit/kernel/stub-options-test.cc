/*
 * Checks how scan_stub_options turns a kernel command line into the global efi_state: option
 * flags, log threshold and video request. A table pairs each line with the complete state expected
 * after it, and one loop resets the state, scans the line and compares every field. Further tests
 * cover a null line, a line without a terminator, a failed allocation and the effect of the
 * threshold on what stub_log prints.
 */
#include "kernel/efi/stub-options.h"

#include <cstring>
#include <string>
#include <vector>

#include "kernel/efi/efi-globals.h"
#include "kernel/efi/video-option.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

// The defaults describe the state after an empty line, so a row names only the fields its options
// change. Designated initializers must follow the declaration order, which matters when a field is
// added or moved.
struct want_options {
  uint8_t nokaslr = 0;
  uint8_t noinitrd = 0;
  uint8_t no5lvl = 0;
  // Three states: 1 for on, -1 for off, 0 when the line gives no usable choice.
  int32_t mem_encrypt = 0;
  uint8_t nochunk = 0;
  uint8_t nosoftreserve = 0;
  uint8_t disable_early_pci_dma = 0;
  int32_t threshold = STUB_LOG_THRESHOLD_DEFAULT;
  uint32_t video_kind = VIDEO_REQUEST_NONE;
};

struct options_case {
  const char* name;
  // A std::string, not a literal, because the length-limit rows are put together at run time.
  std::string line;
  want_options want;
};

std::vector<options_case> options_cases() {
  // Order matters in several rows. A later efi= clears nochunk but leaves disable_early_pci_dma
  // set until no_disable_early_pci_dma is named, and of quiet and efi=debug the later one sets the
  // threshold. The last two rows straddle the length limit: 2040 + 8 bytes is 2048, so the final
  // 'r' is lost and "nokasl" matches nothing, while 2039 + 8 is 2047 and the option is read whole.
  return {
      {"empty", "", {}},
      {"flags", "nokaslr noinitrd no5lvl", {.nokaslr = 1, .noinitrd = 1, .no5lvl = 1}},
      {"a flag's value is ignored", "nokaslr=0", {.nokaslr = 1}},
      {"quiet", "quiet", {.threshold = STUB_LOG_THRESHOLD_QUIET}},
      {"leading blanks and a tab", "  \tquiet", {.threshold = STUB_LOG_THRESHOLD_QUIET}},
      {"quoted name", "\"quiet\"", {.threshold = STUB_LOG_THRESHOLD_QUIET}},
      {"names are case-sensitive", "NOKASLR Quiet", {}},
      {"whole names only", "nokaslrx xquiet", {}},
      {"unknown options", "root=/dev/sda1 foo bar=baz", {}},
      {"mem_encrypt on", "mem_encrypt=on", {.mem_encrypt = 1}},
      {"mem_encrypt off", "mem_encrypt=off", {.mem_encrypt = -1}},
      {"mem_encrypt on wins over off", "mem_encrypt=off,on", {.mem_encrypt = 1}},
      {"mem_encrypt other", "mem_encrypt=auto", {}},
      {"mem_encrypt without a value", "mem_encrypt", {}},
      {"later mem_encrypt wins", "mem_encrypt=on mem_encrypt=off", {.mem_encrypt = -1}},
      {"efi list",
       "efi=nochunk,nosoftreserve,disable_early_pci_dma",
       {.nochunk = 1, .nosoftreserve = 1, .disable_early_pci_dma = 1}},
      {"efi members are whole", "efi=nochunky,xnosoftreserve", {}},
      {"efi without a value", "efi", {}},
      {"a later efi resets nochunk", "efi=nochunk efi=debug", {.threshold = STUB_LOG_THRESHOLD_DEBUG}},
      {"pci dma stays unless named",
       "efi=disable_early_pci_dma efi=debug",
       {.disable_early_pci_dma = 1, .threshold = STUB_LOG_THRESHOLD_DEBUG}},
      {"no_disable wins in one list", "efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
      {"no_disable clears an earlier one", "efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
      {"quiet then efi debug", "quiet efi=debug", {.threshold = STUB_LOG_THRESHOLD_DEBUG}},
      {"efi debug then quiet", "efi=debug quiet", {.threshold = STUB_LOG_THRESHOLD_QUIET}},
      {"video efifb", "video=efifb:auto", {.video_kind = VIDEO_REQUEST_AUTO}},
      {"video without the colon", "video=efifb", {}},
      {"video of another driver", "video=vesafb:auto", {}},
      {"-- ends the options", "nokaslr -- quiet noinitrd", {.nokaslr = 1}},
      {"-- with a value does not", "--=1 noinitrd", {.noinitrd = 1}},
      {"only the first 2047 bytes", std::string(2040, 'x') + " nokaslr", {}},
      {"an option ending at byte 2047", std::string(2039, 'x') + " nokaslr", {.nokaslr = 1}},
  };
}

TEST(stub_options, table_rows_are_distinct_and_fit) {
  for (size_t i = 0; i < std::size(STUB_OPTION_TABLE); i++) {
    EXPECT_LT(std::strlen(STUB_OPTION_TABLE[i].name), sizeof(STUB_OPTION_TABLE[i].name));
    // Starting at i + 1 compares each pair once and never a row with itself. Two rows with the
    // same name would make the meaning of that option ambiguous.
    for (size_t j = i + 1; j < std::size(STUB_OPTION_TABLE); j++)
      EXPECT_STRNE(STUB_OPTION_TABLE[i].name, STUB_OPTION_TABLE[j].name);
  }
}

// Adds nothing to efi_test, which supplies the firmware, console, log() and live_pool() used
// below; it only gives the suite its name.
class stub_options_test : public efi_test {};

TEST_F(stub_options_test, parses_the_table) {
  for (const options_case& c : options_cases()) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so without these three resets a flag set by one row could still
    // be set when the next row is compared.
    efi_state.stub_options = {};
    efi_state.stub_log_threshold = STUB_LOG_THRESHOLD_DEFAULT;
    efi_state.video_request = {};
    // An ASSERT leaves the whole test, so the rows after a failed scan are not run.
    ASSERT_EQ(scan_stub_options(c.line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(efi_state.stub_options.nokaslr, c.want.nokaslr);
    EXPECT_EQ(efi_state.stub_options.noinitrd, c.want.noinitrd);
    EXPECT_EQ(efi_state.stub_options.no5lvl, c.want.no5lvl);
    EXPECT_EQ(efi_state.stub_options.mem_encrypt, c.want.mem_encrypt);
    EXPECT_EQ(efi_state.stub_options.nochunk, c.want.nochunk);
    EXPECT_EQ(efi_state.stub_options.nosoftreserve, c.want.nosoftreserve);
    // The accessor has the opposite sense to the flag: soft reservation is on unless nosoftreserve
    // was given.
    EXPECT_EQ(soft_reserve_enabled(), c.want.nosoftreserve == 0);
    EXPECT_EQ(efi_state.stub_options.disable_early_pci_dma, c.want.disable_early_pci_dma);
    EXPECT_EQ(stub_log_current_threshold(), c.want.threshold);
    EXPECT_EQ(efi_state.video_request.kind, c.want.video_kind);
    // The scan works on a pool copy of the line, which must be freed again by the time it returns,
    // whatever the options were.
    EXPECT_EQ(live_pool(), 0u);
  }
}

TEST_F(stub_options_test, null_line_is_no_options) {
  EXPECT_EQ(scan_stub_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(efi_state.stub_options.nokaslr, 0);
}

TEST_F(stub_options_test, reads_an_unterminated_line_only_within_its_bound) {
  // 2047 bytes and no NUL anywhere: the copy must stop at the bound, the end of the buffer.
  std::vector<char> line(STUB_CMDLINE_MAX, 'x');
  // Eight bytes are copied without the literal's NUL, so the option ends on the buffer's last
  // byte. The leading blank separates it from the run of 'x'; without it no whole name would
  // match.
  std::memcpy(line.data() + line.size() - 8, " nokaslr", 8);
  EXPECT_EQ(scan_stub_options(line.data()), EFI_SUCCESS);
  EXPECT_EQ(efi_state.stub_options.nokaslr, 1);
}

TEST_F(stub_options_test, allocation_failure_is_returned_and_changes_nothing) {
  // With 0 the very first pool allocation fails. Both options on the line would change state, so
  // the checks below show that nothing is applied before the copy exists.
  firmware.fail_pool_after = 0;
  EXPECT_EQ(scan_stub_options("nokaslr quiet"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi_state.stub_options.nokaslr, 0);
  EXPECT_EQ(stub_log_current_threshold(), STUB_LOG_THRESHOLD_DEFAULT);
}

TEST_F(stub_options_test, thresholds_move_what_the_log_shows) {
  struct threshold_case {
    const char* line;
    bool info_shown;
    bool debug_shown;
  };
  const threshold_case cases[] = {{"", false, false}, {"quiet", false, false}, {"efi=debug", true, true}};
  for (const threshold_case& c : cases) {
    SCOPED_TRACE(c.line);
    // The empty line sets no threshold, so the row relies on starting from the default.
    efi_state.stub_log_threshold = STUB_LOG_THRESHOLD_DEFAULT;
    console.outputs.clear();
    ASSERT_EQ(scan_stub_options(c.line), EFI_SUCCESS);
    stub_log("\0013ERROR: e\n");
    stub_log("\0014WARNING: w\n");
    stub_log("\0016i\n");
    stub_log("\0017DEBUG: d\n");
    // One condition covers both errors and warnings, which holds because each threshold used here
    // shows either both or neither. A row with a threshold between the two levels would need them
    // split.
    std::string want = stub_log_current_threshold() > 3 ? "EFI stub: ERROR: e\r\nEFI stub: WARNING: w\r\n" : "";
    if (c.info_shown)
      want += "EFI stub: i\r\n";
    if (c.debug_shown)
      want += "EFI stub: DEBUG: d\r\n";
    EXPECT_EQ(log(), want);
  }
}

}  // namespace
