/*
 * Runs the initrd loading code against fake firmware: memory, console, TPM log, file system and a
 * media service that hands out the data. obtain_initrd asks the service first and otherwise joins
 * the files named by "initrd=" options; on success it measures the bytes and publishes a record as
 * a configuration table. The later cases call the inner steps directly: next_option_file_name,
 * which cuts names out of the options, and read_initrd_files_from_volume, which opens and reads
 * them. Fault switches on the fakes drive the error roads, after which no handle, pool block or
 * page may remain.
 */
#include "kernel/efi/initrd.h"

#include <gmock/gmock.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kernel/efi/efi-globals.h"
#include "kernel/efi/page-allocation.h"
#include "platform/efi/initrd-media.h"
#include "test/fake-firmware/device-path-from-text.h"
#include "test/fake-firmware/file-system.h"
#include "test/fake-firmware/load-file2.h"
#include "test/fake-firmware/memory-map.h"
#include "test/fake-firmware/tcg2.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

using ::testing::HasSubstr;

// As an address limit this accepts the whole 64-bit range.
constexpr uint64_t NO_LIMIT = UINT64_MAX;
constexpr uint64_t MIB = 0x100000;

// Seed 1 gives 1, 8, 15 and so on, wrapping at 256. Buffers with different seeds differ at each
// offset, so data taken from the wrong source or shifted by a few bytes does not compare equal.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Builds the expected event byte by byte instead of through the kernel's own struct, so a change
// of layout or packing there shows up as a mismatch.
std::vector<uint8_t> kivar_initrd_event() {
  std::vector<uint8_t> r;
  // The total counts itself: 4 for this field, 14 for the header (4 + 2 + 4 + 4), 4 + 4 for the
  // next two fields and 13 for the text with its terminating zero, which makes 39.
  put_u32(&r, 39);
  put_u32(&r, 14);
  put_u16(&r, 1);
  put_u32(&r, 9);
  put_u32(&r, 6);
  put_u32(&r, 0x8f3b22ec);
  put_u32(&r, 13);
  const char description[] = "Kivar initrd";
  r.insert(r.end(), description, description + sizeof(description));
  return r;
}

// Shared setup: 16 MiB of usable memory, a TPM, one volume and a loaded image that sits on that
// volume. No media service is installed, so a case that wants one adds it.
class initrd_test : public efi_test {
 protected:
  fake_kernel_memory memory{firmware};
  fake_tcg2 tcg2;
  fake_file_system volume;
  efi_loaded_image_protocol image{};
  // Owns the bytes that image.LoadOptions points at, so it has to live as long as the image is
  // used.
  std::vector<uint8_t> options;
  // Start of the only memory block added here; a limit of ram - 1 therefore leaves nothing to
  // allocate.
  uint64_t ram = 0;

  initrd_test() {
    // The roads' info messages show.
    efi_state.stub_log_threshold = STUB_LOG_THRESHOLD_DEBUG;
    ram = memory.add_backed_conventional(16 * MIB);
    tcg2.install(firmware);
    volume.install(firmware);
    image.DeviceHandle = volume.handle;
  }

  // The size is in bytes, not UTF-16 units. Assigning the vector may move its storage, so pointer
  // and size are set again on each call.
  void set_options(const std::u16string& text) {
    options = utf16_bytes(text);
    image.LoadOptions = options.data();
    image.LoadOptionsSize = static_cast<uint32_t>(options.size());
  }
  // Reads the fake physical address as an ordinary pointer, which works only for memory that is
  // really backed, as the block added in the constructor is.
  std::vector<uint8_t> bytes_at(uint64_t address, uint64_t size) const {
    const auto* p = reinterpret_cast<const uint8_t*>(address);
    return std::vector<uint8_t>(p, p + size);
  }
  const kivar_initrd_table* installed() const {
    return static_cast<const kivar_initrd_table*>(firmware.configuration_table(KIVAR_EFI_INITRD_MEDIA_GUID));
  }
  // Every volume and file closed, every page and pool block but the kept ones released.
  void expect_nothing_left(size_t kept_pool = 0, size_t kept_pages = 0) const {
    // After a full success one pool block (the record) and one page allocation (the data) stay,
    // hence the arguments 1, 1. After a failure both counts must be zero.
    EXPECT_EQ(volume.live_handles(), 0u);
    EXPECT_EQ(live_pool(), kept_pool);
    EXPECT_EQ(memory.live.size(), kept_pages);
  }
};

// The file named on the command line is a decoy: its contents differ from the service's, and the
// volume must not be touched at all.
TEST_F(initrd_test, the_vendor_media_service_comes_first) {
  std::vector<uint8_t> data = pattern(3 * MIB + 5, 1);
  fake_load_file2 service;
  service.contents = data;
  service.install(firmware);
  volume.add_file(u"other.img", pattern(100, 9));
  set_options(u"initrd=other.img");

  kivar_initrd_table* record = nullptr;
  // The lower limit, 0x7fffffff, is passed first and the upper one second. The service road
  // allocates with the upper one straight away, as the page call checked below shows.
  ASSERT_EQ(obtain_initrd(&image, 0x7fffffff, NO_LIMIT, &record), EFI_SUCCESS);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record, installed());
  EXPECT_EQ(record->size, data.size());
  EXPECT_EQ(bytes_at(record->base, record->size), data);
  EXPECT_TRUE(volume.opened.empty());

  // Two calls are expected: one without a buffer to learn the size, then one with a buffer of
  // exactly that size.
  ASSERT_EQ(service.calls.size(), 2u);
  // The service gets what remains of the device path after its own node, which is just the end
  // node: type 0x7f, subtype 0xff and a little-endian length of 4.
  const std::vector<uint8_t> end_node{0x7f, 0xff, 4, 0};
  EXPECT_FALSE(service.calls[0].with_buffer);
  EXPECT_EQ(service.calls[0].buffer_size, 0u);
  EXPECT_FALSE(service.calls[0].boot_policy);
  EXPECT_EQ(service.calls[0].file_path, end_node);
  EXPECT_TRUE(service.calls[1].with_buffer);
  EXPECT_EQ(service.calls[1].buffer_size, data.size());
  EXPECT_EQ(memory.page_calls.at(0).type, AllocateMaxAddress);
  EXPECT_EQ(memory.page_calls.at(0).memory_type, EfiLoaderData);
  EXPECT_EQ(memory.page_calls.at(0).requested, NO_LIMIT);

  ASSERT_EQ(tcg2.log.events.size(), 1u);
  EXPECT_EQ(tcg2.log.events[0].data, data);
  EXPECT_EQ(tcg2.log.events[0].record, kivar_initrd_event());
  EXPECT_EQ(log(),
            "EFI stub: Loaded initrd from KIVAR_EFI_INITRD_MEDIA_GUID device path\r\n"
            "EFI stub: Measured initrd data into PCR 9\r\n");
  expect_nothing_left(1, 1);
  firmware.keep_live("the initrd's pages and its record are the kernel's");
}

// The files are joined without a gap: the second starts at offset 5000, in the middle of a page,
// and the total is 5000 + 2097169 = 2102169 bytes. The result is measured once as a whole, not
// file by file.
TEST_F(initrd_test, initrd_options_are_read_in_order_when_no_service_exists) {
  std::vector<uint8_t> first = pattern(5000, 3);
  std::vector<uint8_t> second = pattern(2 * MIB + 17, 4);
  volume.add_file(u"boot\\first.img", first);
  volume.add_file(u"second.img", second);
  set_options(u"root=/dev/vda initrd=/boot/first.img quiet initrd=\\second.img");

  kivar_initrd_table* record = nullptr;
  ASSERT_EQ(obtain_initrd(&image, NO_LIMIT, NO_LIMIT, &record), EFI_SUCCESS);
  ASSERT_NE(record, nullptr);
  std::vector<uint8_t> want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(record->size, want.size());
  EXPECT_EQ(bytes_at(record->base, record->size), want);
  // The leading separator is dropped and the inner slash has become a backslash, since firmware
  // file names use backslashes.
  EXPECT_EQ(volume.opened, (std::vector<std::u16string>{u"boot\\first.img", u"second.img"}));
  // The volume is opened anew for each file.
  EXPECT_EQ(volume.volumes_opened, 2u);
  ASSERT_EQ(tcg2.log.events.size(), 1u);
  EXPECT_EQ(tcg2.log.events[0].data, want);
  EXPECT_EQ(log(),
            "EFI stub: Loaded initrd from command line option\r\n"
            "EFI stub: Measured initrd data into PCR 9\r\n");
  expect_nothing_left(1, 1);
  firmware.keep_live("the initrd's pages and its record are the kernel's");
}

// Finding no initrd counts as success with a null record, so a caller has to check the record and
// not just the status.
TEST_F(initrd_test, no_initrd_anywhere_is_no_record_and_no_message) {
  struct case_ {
    const char* name;
    bool noinitrd;
    bool service;
    bool handover;
    std::u16string options;
  };
  // The handover case passes a null image, so there are no options to search. In the last case a
  // blank follows the equals sign, which leaves an empty name, and a.img is never opened.
  const case_ cases[] = {
      {"no option, no service", false, false, false, u"quiet"},
      {"noinitrd with a service and a file", true, true, false, u"initrd=a.img"},
      {"handover road ignores files", false, false, true, u"initrd=a.img"},
      {"option without a name", false, false, false, u"initrd= a.img"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    fake_handles own{firmware};
    fake_tcg2 own_tcg2;
    own_tcg2.install(own);
    fake_file_system own_volume;
    own_volume.install(firmware);
    own_volume.add_file(u"a.img", pattern(10, 1));
    // Optional, so that the service exists only in the round that asks for it.
    std::optional<fake_load_file2> service;
    if (c.service) {
      service.emplace();
      service->contents = pattern(10, 2);
      service->install(firmware);
    }
    // This setting outlives a round, so it is written each time, including when it is false.
    efi_state.stub_options.noinitrd = c.noinitrd;
    set_options(c.options);
    image.DeviceHandle = own_volume.handle;
    console.outputs.clear();

    // Starts as a non-null dummy, so the null check below proves that the call wrote the output.
    kivar_initrd_table* record = reinterpret_cast<kivar_initrd_table*>(1);
    EXPECT_EQ(obtain_initrd(c.handover ? nullptr : &image, NO_LIMIT, NO_LIMIT, &record), EFI_SUCCESS);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(own_tcg2.log.events.empty());
    EXPECT_TRUE(own_volume.opened.empty());
    if (service)
      EXPECT_TRUE(service->calls.empty());
    EXPECT_EQ(log(), "");
    EXPECT_EQ(live_pool(), 0u);
    EXPECT_TRUE(memory.live.empty());
  }
}

// Whatever status the service returns, the caller sees EFI_LOAD_ERROR. In the log that is code 1
// with the top bit set, which marks errors on 64-bit firmware.
TEST_F(initrd_test, a_failing_service_ends_with_load_error) {
  struct case_ {
    const char* name;
    efi_status probe;
    efi_status load;
  };
  // The proper answer to a size query without a buffer is EFI_BUFFER_TOO_SMALL, as in the third
  // case. Plain success is treated as a failure because nothing can have been delivered.
  const case_ cases[] = {
      {"size query fails", EFI_DEVICE_ERROR, EFI_SUCCESS},
      {"size query claims success", EFI_SUCCESS, EFI_SUCCESS},
      {"load fails", EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    fake_handles own{firmware};
    fake_load_file2 service;
    service.contents = pattern(100, 5);
    service.install(firmware);
    service.probe_status = c.probe;
    service.read_status = c.load;
    console.outputs.clear();
    kivar_initrd_table* record = nullptr;
    EXPECT_EQ(obtain_initrd(&image, NO_LIMIT, NO_LIMIT, &record), EFI_LOAD_ERROR);
    EXPECT_EQ(log(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
    EXPECT_EQ(installed(), nullptr);
    expect_nothing_left();
  }
}

TEST_F(initrd_test, a_service_claiming_more_than_its_room_is_not_believed) {
  fake_load_file2 service;
  service.contents = pattern(100, 5);
  service.install(firmware);
  // The buffer offered holds 100 bytes and its page 4096, so 5000 runs past both. Taking that
  // number over would measure and publish memory outside the allocation.
  service.delivered_size = 5000;
  kivar_initrd_table* record = nullptr;
  EXPECT_EQ(obtain_initrd(&image, NO_LIMIT, NO_LIMIT, &record), EFI_LOAD_ERROR);
  expect_nothing_left();
}

// Size zero ends the work after the query: no second call, no pages and no TPM event. A record is
// still made, so one pool block and no pages are kept.
TEST_F(initrd_test, an_empty_service_gives_an_empty_record_unmeasured) {
  fake_load_file2 service;
  service.contents = {};
  service.install(firmware);
  kivar_initrd_table* record = nullptr;
  ASSERT_EQ(obtain_initrd(&image, NO_LIMIT, NO_LIMIT, &record), EFI_SUCCESS);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size, 0u);
  EXPECT_EQ(service.calls.size(), 1u);
  EXPECT_TRUE(tcg2.log.events.empty());
  expect_nothing_left(1, 0);
  firmware.keep_live("the initrd's pages and its record are the kernel's");
}

// Running out of pages is handled differently from a failing service: the command line files get
// their turn instead of the load ending in an error.
TEST_F(initrd_test, no_pages_for_the_service_falls_back_to_the_files) {
  fake_load_file2 service;
  service.contents = pattern(100, 5);
  service.install(firmware);
  volume.add_file(u"a.img", pattern(300, 6));
  set_options(u"initrd=a.img");
  // Only the first page request is refused; the later one for a.img is served normally.
  memory.allocate_pages_answers = {EFI_NOT_FOUND};
  kivar_initrd_table* record = nullptr;
  ASSERT_EQ(obtain_initrd(&image, NO_LIMIT, NO_LIMIT, &record), EFI_SUCCESS);
  EXPECT_EQ(bytes_at(record->base, record->size), pattern(300, 6));
  firmware.keep_live("the initrd's pages and its record are the kernel's");
}

TEST_F(initrd_test, a_failed_measurement_still_loads) {
  fake_load_file2 service;
  service.contents = pattern(100, 5);
  service.install(firmware);
  tcg2.log.fail_extend(EFI_DEVICE_ERROR);
  kivar_initrd_table* record = nullptr;
  ASSERT_EQ(obtain_initrd(&image, NO_LIMIT, NO_LIMIT, &record), EFI_SUCCESS);
  EXPECT_EQ(record->size, 100u);
  EXPECT_THAT(log(), HasSubstr("WARNING: Failed to measure data for event 0: 0x8000000000000007"));
  // The warning must replace the success message, not come in addition to it.
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("Measured initrd")));
  firmware.keep_live("the initrd's pages and its record are the kernel's");
}

// By the time the record fails, the data is already loaded, so its pages have to be given back. In
// the install round the record's own pool block must go as well.
TEST_F(initrd_test, record_failures_release_the_initrd) {
  for (int fail : {0, 1}) {
    SCOPED_TRACE(fail ? "install" : "allocation");
    fake_handles own{firmware};
    fake_load_file2 service;
    service.contents = pattern(100, 5);
    service.install(firmware);
    console.outputs.clear();
    if (fail)
      firmware.install_table_status = EFI_OUT_OF_RESOURCES;
    else
      firmware.fail_pool_after = 0;
    kivar_initrd_table* record = nullptr;
    EXPECT_EQ(obtain_initrd(&image, NO_LIMIT, NO_LIMIT, &record), EFI_OUT_OF_RESOURCES);
    // Both switches belong to the shared firmware object and are reset here, or the next round
    // would fail in the wrong place.
    firmware.install_table_status = EFI_SUCCESS;
    firmware.fail_pool_after = -1;
    EXPECT_THAT(log(), HasSubstr("ERROR: Failed to load initrd: 0x8000000000000009"));
    expect_nothing_left();
  }
}

// ---- The files of "initrd=" options

struct name_case {
  // Options are kept as raw bytes so that a case can leave out the terminator or have an odd
  // length.
  const char* name;
  std::vector<uint8_t> options;
  std::vector<std::u16string> want;
};

std::vector<uint8_t> without_terminator(const std::u16string& text) {
  return utf16_bytes(text, false);
}

std::vector<name_case> name_cases() {
  std::u16string long_name(300, u'n');
  // Ten units and one stray byte make 21 bytes; 21 / 2 = 10 units, so the 'd' is never looked at.
  std::vector<uint8_t> odd = without_terminator(u"initrd=abc");
  odd.push_back('d');
  // Matching is a plain substring search, so "my_initrd=a" counts. Inner slashes stay as typed at
  // this stage. An empty name stops the search altogether, while a cut name does not: after 255 of
  // the 300 units it skips the rest and still finds b.
  return {
      {"one", utf16_bytes(u"initrd=a.img"), {u"a.img"}},
      {"leading separators dropped", utf16_bytes(u"initrd=/\\/boot/a.img"), {u"boot/a.img"}},
      {"two, in order", utf16_bytes(u"x initrd=a initrd=b y"), {u"a", u"b"}},
      {"inside a word", utf16_bytes(u"my_initrd=a"), {u"a"}},
      {"ends at a line feed", utf16_bytes(u"initrd=a\ninitrd=b"), {u"a", u"b"}},
      {"at the very end: no name", without_terminator(u"quiet initrd="), {}},
      {"followed by a blank: the search ends", utf16_bytes(u"initrd= initrd=b"), {}},
      {"unterminated options end the name", without_terminator(u"initrd=abc"), {u"abc"}},
      {"an odd trailing byte is no unit", odd, {u"abc"}},
      {"long names are cut", utf16_bytes(u"initrd=" + long_name + u" initrd=b"), {std::u16string(255, u'n'), u"b"}},
      {"no option", utf16_bytes(u"quiet splash"), {}},
  };
}

TEST(initrd_option_names, are_taken_within_the_options) {
  const std::u16string option = u"initrd=";
  for (const name_case& c : name_cases()) {
    SCOPED_TRACE(c.name);
    // The options end exactly where their buffer does.
    std::vector<uint8_t> exact = c.options;
    size_t units = exact.size() / 2;
    // Carries the search on from call to call; each call resumes after the name found before it.
    size_t position = 0;
    char16_t name[INITRD_FILE_NAME_UNITS];
    std::vector<std::u16string> got;
    while (next_option_file_name(exact.data(), units, option.c_str(), option.size(), &position, name)) {
      got.emplace_back(name);
      // Stops the loop with a failure if the search should ever return names without moving on.
      ASSERT_LE(got.size(), 8u);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(initrd_test, reads_ask_at_most_the_bytes_left) {
  struct case_ {
    const char* name;
    bool nochunk;
    size_t max_read;
    std::vector<size_t> want_requests;
  };
  const size_t size = 2 * MIB + MIB / 2;
  // With 2.5 MiB to read, pieces of 1 MiB give requests of 1, 1 and 0.5. Without chunking the
  // request is all that is left, so reads that return 1 MiB each give 2.5, 1.5 and 0.5. No further
  // read follows once the size is reached.
  const case_ cases[] = {
      {"1 MiB pieces", false, SIZE_MAX, {MIB, MIB, MIB / 2}},
      {"nochunk: one read", true, SIZE_MAX, {size}},
      {"short reads advance by what they gave", true, MIB, {size, size - MIB, size - 2 * MIB}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    fake_handles own{firmware};
    fake_file_system fs;
    fs.install(firmware);
    fs.add_file(u"big.img", pattern(size, 8));
    fs.read_limit = c.max_read;
    image.DeviceHandle = fs.handle;
    efi_state.stub_options.nochunk = c.nochunk;
    set_options(u"initrd=big.img");
    pages_owner pages;
    uint64_t got = 0;
    // The option's length is given in bytes here, 7 units of 2 bytes each, whereas
    // next_option_file_name takes it in units.
    ASSERT_EQ(read_initrd_files_from_volume(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, &pages, &got), EFI_SUCCESS);
    EXPECT_EQ(got, size);
    EXPECT_EQ(bytes_at(pages.get(), got), pattern(size, 8));
    EXPECT_EQ(fs.read_requests, c.want_requests);
  }
}

// Apart from the unopenable volume and the faults set on a.img, failures strike at the second
// file, when a.img has already been loaded and its pages are at stake.
TEST_F(initrd_test, file_failures_close_and_release_everything) {
  struct case_ {
    const char* name;
    void (*setup)(fake_file_system* fs, fake_kernel_memory* memory);
    efi_status want;
    const char* message;
  };
  // b.img holds 100 bytes, so a reported 4096 ends in a read of zero bytes, which must not loop
  // forever. In the overflow case 4000 + (UINT64_MAX - 10) would wrap to 3989 and seem to fit the
  // page already held.
  const case_ cases[] = {
      {"missing file", [](fake_file_system*, fake_kernel_memory*) {}, EFI_NOT_FOUND,
       "ERROR: Failed to open file: missing.img"},
      {"no volume", [](fake_file_system* fs, fake_kernel_memory*) { fs->open_volume_status = EFI_MEDIA_CHANGED; },
       EFI_MEDIA_CHANGED, "ERROR: Failed to open volume"},
      {"no file information",
       [](fake_file_system* fs, fake_kernel_memory*) { fs->find(u"a.img")->info_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "ERROR: Failed to get file info"},
      {"read fails", [](fake_file_system* fs, fake_kernel_memory*) { fs->find(u"a.img")->read_fail_at = 0; },
       EFI_DEVICE_ERROR, "ERROR: Failed to read file"},
      {"a read that makes no progress",
       [](fake_file_system* fs, fake_kernel_memory*) { fs->find(u"b.img")->reported_size = 4096; }, EFI_LOAD_ERROR,
       "ERROR: Failed to read file"},
      {"sizes that overflow when summed",
       [](fake_file_system* fs, fake_kernel_memory*) { fs->find(u"b.img")->reported_size = UINT64_MAX - 10; },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files"},
      {"no pages",
       [](fake_file_system*, fake_kernel_memory* m) {
         // The first answer serves a.img, the second refuses the larger buffer needed for b.img.
         m->allocate_pages_answers = {EFI_SUCCESS, EFI_DEVICE_ERROR};
       },
       EFI_DEVICE_ERROR, "ERROR: Failed to allocate memory for files"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    fake_handles own{firmware};
    fake_file_system fs;
    fs.install(firmware);
    // One page, then a second one: the buffer grows for b.img.
    fs.add_file(u"a.img", pattern(4000, 1));
    // 4000 bytes fit one page of 4096, but 4000 + 100 = 4100 need two.
    fs.add_file(u"b.img", pattern(100, 2));
    c.setup(&fs, &memory);
    image.DeviceHandle = fs.handle;
    // Compared as a std::string because == on two char pointers would compare addresses.
    set_options(std::string(c.name) == "missing file" ? u"initrd=a.img initrd=missing.img"
                                                      : u"initrd=a.img initrd=b.img");
    console.outputs.clear();
    // The call list belongs to the fixture and grows over the rounds, so only the difference
    // counts.
    size_t pages_calls = memory.page_calls.size();
    pages_owner pages;
    uint64_t got = 0;
    EXPECT_EQ(read_initrd_files_from_volume(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, &pages, &got), c.want);
    EXPECT_THAT(log(), HasSubstr(c.message));
    EXPECT_EQ(fs.live_handles(), 0u);
    // pages is still in scope here, so the function itself must have released the memory on
    // failure rather than left it to the owner's destructor.
    EXPECT_TRUE(memory.live.empty());
    EXPECT_EQ(live_pool(), 0u);
    // A round may fail before using up its scripted answers; leftovers would hit the next one.
    memory.allocate_pages_answers.clear();
    // The overflowing sum is refused before any allocation is asked for.
    if (c.want == EFI_OUT_OF_RESOURCES)
      EXPECT_EQ(memory.page_calls.size(), pages_calls + 1);
  }
}

// The lower limit is a preference: when it yields no memory, the same request is repeated with the
// upper limit before giving up.
TEST_F(initrd_test, the_soft_limit_gives_way_to_the_hard_one) {
  volume.add_file(u"a.img", pattern(5000, 1));
  set_options(u"initrd=a.img");
  pages_owner pages;
  uint64_t got = 0;
  // No memory lies below the soft limit.
  ASSERT_EQ(read_initrd_files_from_volume(&image, u"initrd=", 14, ram - 1, NO_LIMIT, &pages, &got), EFI_SUCCESS);
  ASSERT_EQ(memory.page_calls.size(), 2u);
  EXPECT_EQ(memory.page_calls[0].status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(memory.page_calls[1].requested, NO_LIMIT);
  EXPECT_EQ(bytes_at(pages.get(), got), pattern(5000, 1));
}

// No options are set, yet the answer is an error and not "no files": the outputs are checked
// whatever the options say. Each one is nulled separately.
TEST_F(initrd_test, null_outputs_are_refused) {
  pages_owner pages;
  uint64_t value = 0;
  EXPECT_EQ(read_initrd_files_from_volume(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, nullptr, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(read_initrd_files_from_volume(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, &pages, nullptr),
            EFI_INVALID_PARAMETER);
}

// Adds a text-to-device-path converter and a second volume with a device path of its own, so a
// name can lead away from the image's volume.
class initrd_device_path_test : public initrd_test {
 protected:
  fake_kernel_text_to_path text_to_path{handles};
  fake_file_system other;
  // The other volume's device: one hardware node.
  const std::vector<uint8_t> device_node{0x01, 0x03, 0xaa, 0xbb, 0xcc, 0xdd};

  initrd_device_path_test() {
    other.install(firmware);
    handles.set_device_path(other.handle, fake_device_path({device_node}));
  }
};

// The path's first node selects the other volume and the file node after it supplies the name,
// which is opened with its leading backslash intact, unlike a plain option name.
TEST_F(initrd_device_path_test, a_device_path_names_another_volume) {
  other.add_file(u"dir\\f.img", pattern(700, 3));
  text_to_path.paths[u"Dev(aabbccdd)/\\dir\\f.img"] =
      fake_device_path({device_node, fake_file_path_node(u"\\dir\\f.img")});
  set_options(u"initrd=Dev(aabbccdd)/\\dir\\f.img");
  pages_owner pages;
  uint64_t got = 0;
  ASSERT_EQ(read_initrd_files_from_volume(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, &pages, &got), EFI_SUCCESS);
  EXPECT_EQ(bytes_at(pages.get(), got), pattern(700, 3));
  EXPECT_EQ(other.opened, std::vector<std::u16string>{u"\\dir\\f.img"});
  EXPECT_TRUE(volume.opened.empty());
  EXPECT_EQ(live_pool(), 0u);  // the converted path was freed
}

// The converter is consulted for plain names too; as it knows no path for this one, the name is
// opened on the image's own volume.
TEST_F(initrd_device_path_test, a_plain_name_stays_on_the_image_volume) {
  volume.add_file(u"a.img", pattern(10, 3));
  set_options(u"initrd=a.img");
  pages_owner pages;
  uint64_t got = 0;
  ASSERT_EQ(read_initrd_files_from_volume(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, &pages, &got), EFI_SUCCESS);
  EXPECT_EQ(text_to_path.converted, std::vector<std::u16string>{u"a.img"});
  EXPECT_EQ(volume.opened, std::vector<std::u16string>{u"a.img"});
}

// The device is found, but the node after it has type 1, subtype 3 and so carries no file name.
// The converted path must be freed on this road as well.
TEST_F(initrd_device_path_test, the_remaining_node_must_be_a_file_path) {
  text_to_path.paths[u"Dev(aabbccdd)/Other()"] = fake_device_path({device_node, {0x01, 0x03, 1, 2}});
  set_options(u"initrd=Dev(aabbccdd)/Other()");
  pages_owner pages;
  uint64_t got = 0;
  EXPECT_EQ(read_initrd_files_from_volume(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, &pages, &got), EFI_LOAD_ERROR);
  EXPECT_EQ(log(), "EFI stub: WARNING: Unexpected device path node type: (1, 3)\r\n");
  EXPECT_EQ(live_pool(), 0u);
}

// The name from the node is held to 255 units like one from the options. No file has the shortened
// name, hence EFI_NOT_FOUND; the check is on the name that was asked for.
TEST_F(initrd_device_path_test, a_long_node_text_is_cut_and_terminated) {
  std::u16string long_name(400, u'z');
  text_to_path.paths[u"Dev(aabbccdd)/long"] = fake_device_path({device_node, fake_file_path_node(long_name)});
  set_options(u"initrd=Dev(aabbccdd)/long");
  pages_owner pages;
  uint64_t got = 0;
  EXPECT_EQ(read_initrd_files_from_volume(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, &pages, &got), EFI_NOT_FOUND);
  EXPECT_EQ(other.opened, std::vector<std::u16string>{std::u16string(255, u'z')});
}

}  // namespace
