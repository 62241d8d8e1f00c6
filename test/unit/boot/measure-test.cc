/*
 * Calls the measuring functions against fake firmware and compares what reached the fake TPM and
 * CC logs, byte for byte, with records assembled by hand. A measuring_machine swaps in a fresh
 * handle database with the chosen protocols; a test sets up failures or capabilities on it, makes
 * the call, then reads the logs, the status and the measured flag. The machine has to exist before
 * the call and stay alive until its logs are read, and its destructor gives the fixture's handles
 * back. Tests that create no machine run without either protocol.
 */
#include "src/boot/measure.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "src/fundamental/sha256.h"
#include "test/fake-firmware/cc-measurement.h"
#include "test/fake-firmware/tcg2.h"
#include "test/unit/boot/test-env.h"

namespace {

// Expected records are written out field by field, little-endian, from the record table
// (Size, HeaderSize 14, HeaderVersion 1, register, type, then the event data), never through
// the structures the code uses.
struct record_writer {
  std::vector<uint8_t> bytes;
  void u16(uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    // Lowest byte first, whatever the host's byte order: 0x13aed6db is written as db d6 ae 13.
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<uint8_t>(v >> shift));
  }
  void text_with_nul(std::u16string_view s) {
    for (char16_t c : s)
      u16(c);
    u16(0);
  }
};

// The length in bytes of the UTF-16 text with its NUL, so an empty description still counts 2.
uint32_t description_bytes(std::u16string_view s) {
  return static_cast<uint32_t>((s.size() + 1) * 2);
}

std::vector<uint8_t> want_ipl_record(uint32_t register_index, std::u16string_view description) {
  record_writer w;
  // 18 is the sum of the fixed fields, 4 + 4 + 2 + 4 + 4, with the Size field counting itself. For
  // ".kivar" that makes 18 + 14 = 32.
  w.u32(18 + description_bytes(description));
  w.u32(14);
  w.u16(1);
  w.u32(register_index);
  // 13 is the event type EV_IPL.
  w.u32(13);
  w.text_with_nul(description);
  return w.bytes;
}

std::vector<uint8_t> want_tagged_record(uint32_t pcr, uint32_t tag_id, std::u16string_view description) {
  record_writer w;
  // A tagged event has 8 more fixed bytes, the tag id and the data size, hence 26. The description
  // "3" takes 4 bytes and gives a record of 30.
  w.u32(26 + description_bytes(description));
  w.u32(14);
  w.u16(1);
  w.u32(pcr);
  // 6 is the event type EV_EVENT_TAG.
  w.u32(6);
  w.u32(tag_id);
  w.u32(description_bytes(description));
  w.text_with_nul(description);
  return w.bytes;
}

std::vector<uint8_t> bytes_of(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

// Lets a plain pointer be measured with size(). The text must be NUL-terminated, as the length is
// found by scanning for the NUL.
std::u16string_view str16(const char16_t* s) {
  return s;
}

// Firmware for one case: its own handle database for the case's lifetime, then the fixture's
// again.
struct measuring_machine {
  fake_firmware& fw;
  fake_handles& fixture_handles;
  fake_handles handles;
  fake_tcg2 tcg;
  fake_cc_measurement cc;
  measuring_machine(fake_firmware& f, fake_handles& outer, bool with_tpm, bool with_cc)
      : fw(f), fixture_handles(outer) {
    // Replaces the fixture's handle database in the firmware, so nothing installed for an earlier
    // case can be located in this one.
    handles.install(fw);
    if (with_cc)
      cc.install(handles);
    if (with_tpm)
      tcg.install(handles);
  }
  // Runs before the members are destroyed, so the firmware is not left pointing at a handle
  // database that is gone.
  ~measuring_machine() { fixture_handles.install(fw); }
};

class measure : public stub_test {};

// Register and tag are each given twice, as the constant that callers use and as the literal
// number expected in the record. A changed constant therefore fails the test instead of changing
// both sides together.
struct record_case {
  const char* name;
  bool tagged;
  uint32_t pcr;        // as callers pass it
  uint32_t pcr_value;  // the number the record must carry
  uint32_t tag;        // as callers pass it
  uint32_t tag_value;  // the id the record must carry
  const char16_t* description;
  // A second check on the size, worked out by hand and not by the helpers that build the expected
  // record.
  size_t want_size;
};

// "System extension initrd" has 23 characters, so its record is 18 + 48 = 66 bytes. The non-ASCII
// text has 5 UTF-16 units and gives 18 + 12 = 30; a UTF-8 count would come out differently.
constexpr record_case RECORD_CASES[] = {
    {"ipl, empty description", false, PCR_KERNEL_IMAGE, 11, 0, 0, u"", 20},
    {"ipl, section name", false, PCR_KERNEL_IMAGE, 11, 0, 0, u".kivar", 32},
    {"ipl, sysext archive", false, PCR_INITRD_SYSEXTS, 13, 0, 0, u"System extension initrd", 66},
    {"ipl, non-ASCII text", false, PCR_KERNEL_PARAMETERS, 12, 0, 0, u"\u00e9t\u00e9 \u2603", 30},
    {"tagged, empty description", true, PCR_KERNEL_PARAMETERS, 12, TAG_ID_PROFILE, 0x13aed6db, u"", 28},
    {"tagged, profile 3", true, PCR_KERNEL_PARAMETERS, 12, TAG_ID_PROFILE, 0x13aed6db, u"3", 30},
    {"tagged, dtb addon", true, PCR_KERNEL_PARAMETERS, 12, TAG_ID_DTB_ADDON, 0x6c46f751, u"a.addon.efi", 50},
    {"tagged, ucode addon", true, PCR_KERNEL_PARAMETERS, 12, TAG_ID_UCODE_ADDON, 0xdac08e1a, u"u.addon.efi", 50},
    {"tagged, initrd addon", true, PCR_KERNEL_PARAMETERS, 12, TAG_ID_INITRD_ADDON, 0x49dffe0f, u"i.addon.efi", 50},
    {"tagged, unsigned addon", true, PCR_KERNEL_PARAMETERS, 12, TAG_ID_UNSIGNED_ADDON, 0x7a0f3b51, u"x.addon.efi", 50},
    {"tagged, smbios type 1", true, PCR_SMBIOS, 1, TAG_ID_SMBIOS_TYPE1, 0xd5cb7cbc, u"smbios:type1", 52},
    {"tagged, smbios type 2", true, PCR_SMBIOS, 1, TAG_ID_SMBIOS_TYPE2, 0xe0d47bc8, u"smbios:type2", 52},
    {"tagged, smbios type 11", true, PCR_SMBIOS, 1, TAG_ID_SMBIOS_TYPE11, 0xc0b3bd23, u"smbios:type11", 54},
};

// -1 means that nothing has been recorded yet, so the first outcome decides. After that a single
// unmeasured event turns the flag to 0, and 0 stays 0 even when a later event is measured.
TEST_F(measure, measured_flag_folds_event_outcomes) {
  struct fold_case {
    int before;
    bool measured;
    int after;
  };
  constexpr fold_case cases[] = {{-1, true, 1}, {-1, false, 0}, {1, true, 1},
                                 {1, false, 0}, {0, true, 0},   {0, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " " << c.measured);
    int flag = c.before;
    combine_measured_flag(&flag, c.measured);
    EXPECT_EQ(flag, c.after);
  }
}

TEST_F(measure, tpm_records_have_the_table_layout_and_carry_no_data) {
  // The payload is what gets hashed. As whole records are compared, a single payload byte that
  // slipped into one would fail the test.
  const std::string payload = "payload bytes \x01\x02";
  for (const auto& c : RECORD_CASES) {
    SCOPED_TRACE(c.name);
    // A new machine for each case starts with an empty log, which is why exactly one event is
    // expected below.
    measuring_machine m(fw, handles, true, false);
    bool measured = false;
    efi_status s = c.tagged
                       ? tpm_log_tagged_event(c.pcr, payload.data(), payload.size(), c.tag, c.description, &measured)
                       : tpm_log_ipl_event(c.pcr, payload.data(), payload.size(), c.description, &measured);
    ASSERT_EQ(s, EFI_SUCCESS);
    EXPECT_TRUE(measured);
    ASSERT_EQ(m.tcg.log.events.size(), 1u);
    const fake_measurement& e = m.tcg.log.events[0];
    EXPECT_EQ(e.record.size(), c.want_size);
    EXPECT_EQ(e.record, c.tagged ? want_tagged_record(c.pcr_value, c.tag_value, c.description)
                                 : want_ipl_record(c.pcr_value, c.description));
    EXPECT_EQ(e.register_index, c.pcr_value);
    EXPECT_EQ(e.flags, 0u);  // no PE image parsing
    EXPECT_EQ(e.data, bytes_of(payload.data(), payload.size()));
  }
}

// CC registers are numbered differently from PCRs: in these cases PCR 1 maps to register 1, while
// PCRs 11, 12 and 13 all map to register 3.
TEST_F(measure, cc_gets_ipl_records_for_the_mapped_register_even_for_tagged_events) {
  struct cc_case {
    const char* name;
    bool tagged;
    uint32_t pcr;
    uint32_t want_mr;
  };
  const cc_case cases[] = {
      {"smbios, tagged", true, PCR_SMBIOS, 1},
      {"section, ipl", false, PCR_KERNEL_IMAGE, 3},
      {"profile, tagged", true, PCR_KERNEL_PARAMETERS, 3},
      {"sysext, ipl", false, PCR_INITRD_SYSEXTS, 3},
  };
  const char16_t* description = u"smbios:type1";
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    measuring_machine m(fw, handles, false, true);
    bool measured = false;
    efi_status s =
        c.tagged ? tpm_log_tagged_event(c.pcr, payload, sizeof(payload), TAG_ID_SMBIOS_TYPE1, description, &measured)
                 : tpm_log_ipl_event(c.pcr, payload, sizeof(payload), description, &measured);
    ASSERT_EQ(s, EFI_SUCCESS);
    EXPECT_TRUE(measured);
    // The mapping is asked for once, with the PCR as the caller gave it. The mapped number appears
    // only in the record.
    EXPECT_EQ(m.cc.mapped_pcrs, std::vector<uint32_t>{c.pcr});
    ASSERT_EQ(m.cc.log.events.size(), 1u);
    const fake_measurement& e = m.cc.log.events[0];
    EXPECT_EQ(e.record, want_ipl_record(c.want_mr, description));  // no tag id on the CC side
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.data, bytes_of(payload, sizeof(payload)));
  }
}

TEST_F(measure, a_machine_with_both_gets_one_record_in_each_log) {
  measuring_machine m(fw, handles, true, true);
  const char16_t* text = u"7";
  bool measured = false;
  // The size 4 covers '7' and the NUL, two bytes each. The same text serves as the data to hash
  // and as the description.
  ASSERT_EQ(tpm_log_tagged_event(PCR_KERNEL_PARAMETERS, text, 4, TAG_ID_PROFILE, text, &measured), EFI_SUCCESS);
  EXPECT_TRUE(measured);

  ASSERT_EQ(m.tcg.log.events.size(), 1u);
  EXPECT_EQ(m.tcg.log.events[0].record, want_tagged_record(12, 0x13aed6db, text));
  ASSERT_EQ(m.cc.log.events.size(), 1u);
  // From one call the TPM log gets a tagged record for PCR 12 and the CC log an EV_IPL record for
  // register 3.
  EXPECT_EQ(m.cc.log.events[0].record, want_ipl_record(3, text));

  // The PCR model extends with the digest of the data, the UTF-16 text with its NUL.
  const uint8_t data[] = {'7', 0, 0, 0};
  sha256_digest digest;
  sha256_hash_buffer(data, sizeof(data), digest.data());
  // The register started as zeros, so a single extension with this digest gives the expected
  // value. A second extension, or a digest over the text without its NUL, would give another.
  EXPECT_EQ(m.tcg.pcrs[12], fake_tcg2::extend(sha256_digest{}, digest));
  // PCR 11 is still zero, so the extension went to the requested register and not to a neighbour.
  EXPECT_EQ(m.tcg.pcrs[11], sha256_digest{});
}

TEST_F(measure, tcg2_capability_decides_whether_there_is_a_tpm) {
  struct cap_case {
    const char* name;
    efi_status status;
    uint8_t reported_size;
    bool present;
    bool want_tpm;
  };
  // TPMPresentFlag lies at offset 16 of the capability structure, so the firmware must report at
  // least 17 bytes before the flag means anything. With 16 or fewer the machine counts as having
  // no TPM, although the fake has the flag set.
  const cap_case cases[] = {
      {"full structure", EFI_SUCCESS, 36, true, true},
      {"size just covers the flag", EFI_SUCCESS, 17, true, true},
      {"size 16 stops before the flag", EFI_SUCCESS, 16, true, false},
      {"size 0", EFI_SUCCESS, 0, true, false},
      {"TPMPresentFlag 0", EFI_SUCCESS, 36, false, false},
      {"GetCapability fails", EFI_DEVICE_ERROR, 36, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    measuring_machine m(fw, handles, true, false);
    m.tcg.capability_status = c.status;
    m.tcg.capability_size = c.reported_size;
    m.tcg.tpm_present = c.present;
    m.tcg.protocol_version = {1, 2};
    // 0xee is a marker that differs from the reported version 1.2, so an output that was left
    // alone can be told from one that was written.
    efi_tcg2_version version{0xee, 0xee};
    efi_tcg2_protocol* tcg = tcg2_interface_check(&version);
    EXPECT_EQ(tcg, c.want_tpm ? &m.tcg.proto : nullptr);
    EXPECT_EQ(version.Major, c.want_tpm ? 1 : 0xee);  // written only when a TPM is returned
    EXPECT_EQ(version.Minor, c.want_tpm ? 2 : 0xee);

    // Size preset to 36, every other byte zero.
    efi_tcg2_boot_service_capability want_in{};
    want_in.Size = 36;
    // Compares the structure as the firmware received it, padding included, so a stray
    // uninitialized byte would show up.
    EXPECT_EQ(std::memcmp(&m.tcg.capability_in, &want_in, sizeof(want_in)), 0);

    // A machine whose TPM does not count measures nothing and still succeeds.
    bool measured = true;
    EXPECT_EQ(tpm_log_ipl_event(PCR_KERNEL_IMAGE, "x", 1, u".osrel", &measured), EFI_SUCCESS);
    EXPECT_EQ(measured, c.want_tpm);
    EXPECT_EQ(m.tcg.log.events.size(), c.want_tpm ? 1u : 0u);
  }

  // The machines of the loop are gone and the fixture's handles are back, so there is no TCG2
  // protocol to find.
  efi_tcg2_version version{0xee, 0xee};
  EXPECT_EQ(tcg2_interface_check(&version), nullptr);  // no protocol at all
  EXPECT_EQ(version.Major, 0xee);
  measuring_machine m(fw, handles, true, false);
  EXPECT_EQ(tcg2_interface_check(nullptr), &m.tcg.proto);  // the version output is optional
}

TEST_F(measure, cc_capability_needs_the_tcg2_log_format) {
  struct cap_case {
    const char* name;
    efi_status status;
    uint32_t logs;
    bool want_cc;
  };
  // Bit 0x2 stands for the TCG2 log format and has to be set; other bits do not matter. 0x3 is
  // therefore accepted, while 0x1 is refused.
  const cap_case cases[] = {
      {"TCG2 format", EFI_SUCCESS, 0x2, true},
      {"both formats", EFI_SUCCESS, 0x3, true},
      {"only the 1.2 format", EFI_SUCCESS, 0x1, false},
      {"no format", EFI_SUCCESS, 0, false},
      {"GetCapability fails", EFI_DEVICE_ERROR, 0x2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    measuring_machine m(fw, handles, false, true);
    m.cc.capability_status = c.status;
    m.cc.supported_event_logs = c.logs;
    EXPECT_EQ(cc_measurement_probe(), c.want_cc ? &m.cc.proto : nullptr);
    efi_cc_boot_service_capability want_in{};
    // The caller presets Size to 20 and leaves the rest zero, as the comparison of the received
    // structure confirms.
    want_in.Size = 20;
    EXPECT_EQ(std::memcmp(&m.cc.capability_in, &want_in, sizeof(want_in)), 0);

    bool measured = true;
    EXPECT_EQ(tpm_log_ipl_event(PCR_KERNEL_IMAGE, "x", 1, u".osrel", &measured), EFI_SUCCESS);
    EXPECT_EQ(measured, c.want_cc);
    EXPECT_EQ(m.cc.log.events.size(), c.want_cc ? 1u : 0u);
  }
  EXPECT_EQ(cc_measurement_probe(), nullptr);
}

TEST_F(measure, measured_flag_and_status_for_each_outcome) {
  enum class tpm_setup { absent, present, flag_zero, refuses };
  enum class cc_setup { absent, present, wrong_log_format, refuses, no_register };
  struct outcome_case {
    const char* name;
    tpm_setup tpm;
    cc_setup cc;
    efi_status want_status;
    bool want_measured;  // on success; a failure leaves the caller's flag alone
    // Counts attempts, refused ones included, whereas the next field counts events that were
    // logged. One call with no event means the TPM was tried and refused; no call means it was not
    // reached.
    size_t want_tpm_calls;
    size_t want_tpm_events;
    size_t want_cc_events;
  };
  // The order is CC first, then TPM. A CC refusal or a missing register ends the call before the
  // TPM is tried, while a TPM refusal comes too late to undo the CC event: that case fails with
  // one event in the CC log.
  const outcome_case cases[] = {
      {"neither protocol", tpm_setup::absent, cc_setup::absent, EFI_SUCCESS, false, 0, 0, 0},
      {"tpm", tpm_setup::present, cc_setup::absent, EFI_SUCCESS, true, 1, 1, 0},
      {"tpm with TPMPresentFlag 0", tpm_setup::flag_zero, cc_setup::absent, EFI_SUCCESS, false, 0, 0, 0},
      {"cc", tpm_setup::absent, cc_setup::present, EFI_SUCCESS, true, 0, 0, 1},
      {"cc without the TCG2 log", tpm_setup::absent, cc_setup::wrong_log_format, EFI_SUCCESS, false, 0, 0, 0},
      {"cc without the TCG2 log, tpm", tpm_setup::present, cc_setup::wrong_log_format, EFI_SUCCESS, true, 1, 1, 0},
      {"both", tpm_setup::present, cc_setup::present, EFI_SUCCESS, true, 1, 1, 1},
      {"tpm refuses", tpm_setup::refuses, cc_setup::absent, EFI_DEVICE_ERROR, false, 1, 0, 0},
      {"cc refuses, tpm not tried", tpm_setup::present, cc_setup::refuses, EFI_VOLUME_FULL, false, 0, 0, 0},
      {"cc extended, tpm refuses", tpm_setup::refuses, cc_setup::present, EFI_DEVICE_ERROR, false, 1, 0, 1},
      {"pcr without a register", tpm_setup::present, cc_setup::no_register, EFI_NOT_FOUND, false, 0, 0, 0},
  };
  const uint8_t payload[] = {0xde, 0xad};
  // Both kinds of event go through the 11 cases with the flag starting as false and as true, 44
  // runs in all. With one starting value, a flag that was left alone could pass for one that was
  // written.
  for (bool tagged : {false, true})
    for (const auto& c : cases)
      for (bool initial : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (tagged ? ", tagged" : ", ipl") + (initial ? ", flag true" : ""));
        measuring_machine m(fw, handles, c.tpm != tpm_setup::absent, c.cc != cc_setup::absent);
        // Has an effect only where the TPM protocol was installed. With the flag at zero the
        // protocol can be found but is treated as no TPM.
        m.tcg.tpm_present = c.tpm != tpm_setup::flag_zero;
        if (c.tpm == tpm_setup::refuses)
          m.tcg.log.fail_extend(EFI_DEVICE_ERROR);
        if (c.cc == cc_setup::wrong_log_format)
          m.cc.supported_event_logs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        if (c.cc == cc_setup::refuses)
          m.cc.log.fail_extend(EFI_VOLUME_FULL);
        if (c.cc == cc_setup::no_register)
          m.cc.map_status = EFI_INVALID_PARAMETER;  // replaced by EFI_NOT_FOUND

        bool measured = initial;
        efi_status s =
            tagged ? tpm_log_tagged_event(PCR_KERNEL_PARAMETERS, payload, sizeof(payload), TAG_ID_INITRD_ADDON,
                                          u"i.addon.efi", &measured)
                   : tpm_log_ipl_event(PCR_KERNEL_PARAMETERS, payload, sizeof(payload), u"i.addon.efi", &measured);
        EXPECT_EQ(s, c.want_status);
        // On success the flag must hold the outcome whatever it held before; on an error it must
        // still hold the initial value.
        EXPECT_EQ(measured, c.want_status == EFI_SUCCESS ? c.want_measured : initial);
        EXPECT_EQ(m.tcg.log.extend_calls, c.want_tpm_calls);
        EXPECT_EQ(m.tcg.log.events.size(), c.want_tpm_events);
        EXPECT_EQ(m.cc.log.events.size(), c.want_cc_events);
      }
}

TEST_F(measure, the_ipl_measured_output_is_optional) {
  measuring_machine m(fw, handles, true, true);
  EXPECT_EQ(tpm_log_ipl_event(PCR_KERNEL_IMAGE, "abc", 3, u".uname", nullptr), EFI_SUCCESS);
  EXPECT_EQ(m.tcg.log.events.size(), 1u);
  EXPECT_EQ(m.cc.log.events.size(), 1u);
  // With PCR_NONE the description may be null as well, since there is no record to put it in.
  EXPECT_EQ(tpm_log_ipl_event(PCR_NONE, "abc", 3, nullptr, nullptr), EFI_SUCCESS);
}

// Kept at namespace scope because the firmware table takes a plain function pointer, which cannot
// carry state. The test resets it before use.
size_t locate_calls = 0;
efi_status EFIAPI counting_locate_protocol(const efi_guid*, void*, void** interface) {
  locate_calls++;
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

TEST_F(measure, no_pcr_needs_no_description_and_touches_no_protocol) {
  EXPECT_EQ(PCR_NONE, 0xffffffffu);
  // Protocol lookups now go through the counter, so a lookup that finds nothing is still noticed.
  fw.boot_services.LocateProtocol = counting_locate_protocol;
  locate_calls = 0;
  bool measured = true;
  EXPECT_EQ(tpm_log_ipl_event(PCR_NONE, "cpio", 4, nullptr, &measured), EFI_SUCCESS);
  // Success with nothing measured: the flag is written as false although no protocol was touched.
  EXPECT_FALSE(measured);
  measured = true;
  EXPECT_EQ(tpm_log_tagged_event(PCR_NONE, "cpio", 4, TAG_ID_PROFILE, nullptr, &measured), EFI_SUCCESS);
  EXPECT_FALSE(measured);
  EXPECT_EQ(locate_calls, 0u);
}

TEST_F(measure, a_real_pcr_without_description_is_an_assertion) {
  bool measured = false;
  // No machine is set up here, so the assertion fires even where there is nothing to measure to.
  // The pipes are escaped because the expected message is matched as a regular expression.
  EXPECT_EXIT(tpm_log_ipl_event(PCR_KERNEL_IMAGE, "x", 1, nullptr, &measured),
              ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'description \\|\\| pcrindex == UINT32_MAX' failed");
  EXPECT_EXIT(tpm_log_tagged_event(PCR_SMBIOS, "x", 1, TAG_ID_SMBIOS_TYPE2, nullptr, &measured),
              ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'description \\|\\| pcrindex == UINT32_MAX' failed");
  // Unlike the EV_IPL call, the tagged one insists on a place for its measured output.
  EXPECT_EXIT(tpm_log_tagged_event(PCR_SMBIOS, "x", 1, TAG_ID_SMBIOS_TYPE2, u"smbios:type2", nullptr),
              ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'out_measured' failed");
}

TEST_F(measure, load_options_are_data_and_description_in_pcr_12) {
  measuring_machine m(fw, handles, true, false);
  const char16_t* options = u"root=/dev/vda2 quiet";
  bool measured = false;
  ASSERT_EQ(tpm_log_load_options(options, &measured), EFI_SUCCESS);
  EXPECT_TRUE(measured);
  ASSERT_EQ(m.tcg.log.events.size(), 1u);
  EXPECT_EQ(m.tcg.log.events[0].record, want_ipl_record(12, options));
  // The options are hashed as UTF-16 with their NUL: 20 characters give (20 + 1) * 2 = 42 bytes.
  EXPECT_EQ(m.tcg.log.events[0].data, bytes_of(options, (str16(options).size() + 1) * 2));

  m.tcg.log.fail_extend(EFI_DEVICE_ERROR);
  // Set to true so that the check after the failed call shows the flag was not touched. The
  // failure is returned to the caller and also printed on the console.
  measured = true;
  EXPECT_EQ(tpm_log_load_options(options, &measured), EFI_DEVICE_ERROR);
  EXPECT_TRUE(measured);
  EXPECT_NE(console.text().find("@tpm_log_load_options: Unable to add load options (i.e. kernel command) line "
                                "measurement to PCR 12: Device error"),
            std::string::npos);
}

// A UTF-16 text of chosen length beyond 2 GiB units without gigabytes of memory: one block of
// 'a' mapped again and again, then a private tail where the NUL is placed.
class huge_text {
 public:
  // 2 MiB, or 1,048,576 UTF-16 units. Sizes in this class are in bytes unless they are passed to
  // fill_n or index tail_.
  static constexpr size_t BLOCK = 2u << 20;

  // An early return leaves tail_ null, which is how ok() reports failure. Callers must check ok()
  // before they ask for a text.
  explicit huge_text(size_t max_units) {
    size_t bytes = (max_units + 1) * sizeof(char16_t);
    // Leaves the last part of the text to a writable tail of two blocks. For 2147483638 units the
    // text takes 4294967278 bytes, which gives 2047 - 1 = 2046 shared blocks and 2048 blocks, or 4
    // GiB, of address space. The text has to fill at least one block, or the subtraction wraps.
    blocks_ = bytes / BLOCK - 1;
    size_ = (blocks_ + 2) * BLOCK;
    // Reserves one contiguous address range without access or memory behind it. The MAP_FIXED
    // mappings below replace parts of this range, so they cannot land on top of something else in
    // the process.
    void* base = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
      return;
    base_ = static_cast<uint8_t*>(base);
    int fd = memfd_create("huge-text", 0);
    if (fd < 0 || ftruncate(fd, BLOCK) != 0)
      return;
    void* block = mmap(nullptr, BLOCK, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (block == MAP_FAILED)
      return;
    // The block is filled through a temporary writable mapping; the repeated mappings below are
    // read-only views of the same memory.
    std::fill_n(static_cast<char16_t*>(block), BLOCK / 2, u'a');
    munmap(block, BLOCK);
    for (size_t i = 0; i < blocks_; i++)
      if (mmap(base_ + i * BLOCK, BLOCK, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED)
        return;
    // The mappings keep the memory alive, so the descriptor is no longer needed.
    close(fd);
    tail_ = reinterpret_cast<char16_t*>(base_ + blocks_ * BLOCK);
    if (mmap(tail_, 2 * BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
      // tail_ was set before the mapping was known to work and must go back to null, or ok() would
      // report true for memory that cannot be accessed.
      tail_ = nullptr;
      return;
    }
    // fill_n counts units, so BLOCK units of two bytes each fill both tail blocks.
    std::fill_n(tail_, BLOCK, u'a');
  }
  ~huge_text() {
    // One call releases the whole range, including the mappings placed inside it.
    if (base_)
      munmap(base_, size_);
  }
  // A copy would share the range and unmap it a second time.
  huge_text(const huge_text&) = delete;
  huge_text& operator=(const huge_text&) = delete;

  bool ok() const { return tail_ != nullptr; }
  // The text with len units before its NUL.
  const char16_t* with_length(size_t len) {
    std::fill_n(tail_, BLOCK, u'a');
    // Converts a position in the text into one in the tail. The 2046 shared blocks hold 2145386496
    // units, so a length of 2147483638 puts the NUL at index 2097142 of 2097152.
    tail_[len - blocks_ * BLOCK / 2] = 0;
    return reinterpret_cast<const char16_t*>(base_);
  }

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  size_t blocks_ = 0;
  char16_t* tail_ = nullptr;
};

TEST_F(measure, sizes_that_do_not_fit_the_u32_fields_are_refused_before_anything_is_extended) {
  // The shortest descriptions whose records pass UINT32_MAX: 18 + 2 * (len + 1) for EV_IPL,
  // 26 + 2 * (len + 1) for EV_EVENT_TAG. The tagged one would still fit an EV_IPL record, so
  // the CC log must not get it either.
  constexpr size_t IPL_TOO_LONG = 2147483638;
  constexpr size_t TAGGED_TOO_LONG = 2147483634;
  static_assert(18 + 2 * (IPL_TOO_LONG + 1) == uint64_t{UINT32_MAX} + 1);
  static_assert(26 + 2 * (TAGGED_TOO_LONG + 1) == uint64_t{UINT32_MAX} + 1);
  static_assert(18 + 2 * (TAGGED_TOO_LONG + 1) <= UINT32_MAX);
  // Sized for the longer of the two descriptions. The shorter one is 4 units less and still ends
  // inside the tail.
  huge_text text(IPL_TOO_LONG);
  ASSERT_TRUE(text.ok());

  measuring_machine m(fw, handles, true, true);
  const uint8_t payload[] = {1};
  bool measured = true;
  EXPECT_EQ(tpm_log_ipl_event(PCR_KERNEL_IMAGE, payload, 1, text.with_length(IPL_TOO_LONG), &measured),
            EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(tpm_log_tagged_event(PCR_KERNEL_PARAMETERS, payload, 1, TAG_ID_UNSIGNED_ADDON,
                                 text.with_length(TAGGED_TOO_LONG), &measured),
            EFI_BAD_BUFFER_SIZE);

  // A data range that wraps the address space cannot be handed to the firmware either.
  const void* near_top = reinterpret_cast<const void*>(UINTPTR_MAX - 15);
  EXPECT_EQ(tpm_log_ipl_event(PCR_KERNEL_IMAGE, near_top, 100, u".kivar", &measured), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(tpm_log_tagged_event(PCR_KERNEL_PARAMETERS, near_top, 17, TAG_ID_DTB_ADDON, u"d", &measured),
            EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(cc_measure_to_mr_and_ipl_event_log(&m.cc.proto, PCR_KERNEL_IMAGE, near_top, UINT64_MAX, u"d"),
            EFI_BAD_BUFFER_SIZE);

  // The flag keeps its starting value, as it does on other errors. The empty register list and the
  // zero allocation count show that the refusal comes before the mapping and before memory is
  // taken for a record.
  EXPECT_TRUE(measured);
  EXPECT_EQ(m.tcg.log.extend_calls, 0u);
  EXPECT_EQ(m.cc.log.extend_calls, 0u);
  EXPECT_TRUE(m.cc.mapped_pcrs.empty());
  EXPECT_EQ(memory.pool_allocations, 0u);
}

TEST_F(measure, cc_register_lookup_failure_is_not_found) {
  measuring_machine m(fw, handles, false, true);
  // The mapping error itself is not passed on: a device error from the firmware reaches the caller
  // as EFI_NOT_FOUND, the same as a PCR that has no register.
  m.cc.map_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(cc_measure_to_mr_and_ipl_event_log(&m.cc.proto, PCR_KERNEL_IMAGE, "x", 1, u".osrel"), EFI_NOT_FOUND);
  m.cc.map_status = EFI_SUCCESS;
  // PCR 23 has no register in a TDX guest.
  EXPECT_EQ(cc_measure_to_mr_and_ipl_event_log(&m.cc.proto, 23, "x", 1, u".osrel"), EFI_NOT_FOUND);
  EXPECT_TRUE(m.cc.log.events.empty());
  // The same machine now accepts PCR 11, so the two failures came from the mapping and left
  // nothing behind that blocks a later event.
  EXPECT_EQ(cc_measure_to_mr_and_ipl_event_log(&m.cc.proto, PCR_KERNEL_IMAGE, "x", 1, u".osrel"), EFI_SUCCESS);
  ASSERT_EQ(m.cc.log.events.size(), 1u);
  EXPECT_EQ(m.cc.log.events[0].record, want_ipl_record(3, u".osrel"));
}

}  // namespace
