/*
 * Tests how the EFI stub fetches the firmware's measurement log, works out where it ends and
 * publishes a copy as a configuration table. A test builds events in memory, gives their addresses
 * to a fake TCG2 or CC protocol, calls copy_tpm_event_log() and inspects the table found under
 * TPM_EVENT_LOG_TABLE_GUID. The layers below are also driven directly: crypto_agile_event_size()
 * sizes one event by the identifier event's algorithm list, and copy_tpm_event_log_from() works on
 * bounded spans. An installed copy is a pool block, which the test gives back with
 * release_table().
 */
#include "kernel/efi/tpm-log.h"

#include <cstring>
#include <optional>
#include <vector>

#include "platform/efi/tcg-event-log.h"
#include "test/fake-firmware/cc-measurement.h"
#include "test/fake-firmware/tcg2.h"
#include "test/unit/builders/kernel-tcg-log-builder.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

// A log in memory: its events back to back, with the offset of each.
struct log_bytes {
  std::vector<uint8_t> bytes;
  std::vector<size_t> offsets;
  void add(const std::vector<uint8_t>& event) {
    offsets.push_back(bytes.size());
    bytes.insert(bytes.end(), event.begin(), event.end());
  }
  // Add the events before taking an address: a later add() may reallocate the vector and leave
  // earlier addresses dangling.
  uint64_t address() const { return reinterpret_cast<uintptr_t>(bytes.data()); }
  uint64_t entry(size_t i) const { return address() + offsets[i]; }
};

// Entry 0 is the identifier event, and entries 1 to count are measured events with 5, 6, 7 and so
// on bytes of data. Their sizes differ, so sizing the wrong event gives a wrong total.
log_bytes crypto_agile_log(size_t count) {
  log_bytes events;
  events.add(tcg_spec_id_event({TCG_SHA256}));
  for (size_t i = 0; i < count; i++)
    events.add(tcg_crypto_agile_event(9, 6, {TCG_SHA256}, std::vector<uint8_t>(5 + i, 0x33)));
  return events;
}

class tpm_log_test : public efi_test {
 protected:
  const tpm_event_log_table* table() const {
    return static_cast<const tpm_event_log_table*>(firmware.configuration_table(TPM_EVENT_LOG_TABLE_GUID));
  }
  // Check table() for null first, since this dereferences it.
  std::vector<uint8_t> copied() const {
    const tpm_event_log_table* t = table();
    return std::vector<uint8_t>(t->log, t->log + t->size);
  }
  void release_table() {
    if (const tpm_event_log_table* t = table()) {
      // A null table removes the entry for the GUID. This comes before the free, so that the
      // firmware's list does not point at released memory.
      firmware.boot_services.InstallConfigurationTable(&TPM_EVENT_LOG_TABLE_GUID, nullptr);
      firmware.boot_services.FreePool(const_cast<tpm_event_log_table*>(t));
    }
  }
  // Hands over the vector's own storage, so the vector must be complete by now and must outlive
  // the copy.
  void install_final_events(std::vector<uint8_t>* table, const efi_guid& guid) {
    firmware.boot_services.InstallConfigurationTable(&guid, table->data());
  }
};

TEST_F(tpm_log_test, copies_a_crypto_agile_log_up_to_its_last_event) {
  fake_tcg2 tcg2;
  tcg2.install(handles);
  log_bytes events = crypto_agile_log(3);
  // Index 2 is the crypto-agile format. The protocol gives the start of the last event, not the
  // end of the log, so the stub has to size that event to know how much to copy.
  tcg2.event_logs[2] = {EFI_SUCCESS, events.address(), events.entry(3), false};
  // Two events already in the final-events table.
  std::vector<uint8_t> final_events(16, 0);
  // The table opens with a 64-bit version and a 64-bit count, so byte 8 is the low byte of the
  // count and the events begin at byte 16.
  final_events[8] = 2;
  std::vector<uint8_t> first = tcg_crypto_agile_event(9, 6, {TCG_SHA256}, {1, 2, 3});
  std::vector<uint8_t> second = tcg_crypto_agile_event(9, 6, {TCG_SHA256}, {4});
  final_events.insert(final_events.end(), first.begin(), first.end());
  final_events.insert(final_events.end(), second.begin(), second.end());
  install_final_events(&final_events, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);

  copy_tpm_event_log();
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(table()->format, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_EQ(copied(), events.bytes);
  // The sum covers the events alone, without the 16 bytes of version and count.
  EXPECT_EQ(table()->final_events_preboot_size, first.size() + second.size());
  // Once the crypto-agile log is found, the older format is not asked for.
  EXPECT_EQ(tcg2.formats_asked, std::vector<uint32_t>{2});
  EXPECT_EQ(firmware.pool_blocks.at(const_cast<tpm_event_log_table*>(table())), EfiLoaderData);
  // The one live block is the table itself; anything else allocated on the way must be gone.
  EXPECT_EQ(live_pool(), 1u);
  release_table();
}

TEST_F(tpm_log_test, sizes_the_log_from_its_last_entry) {
  log_bytes events = crypto_agile_log(2);
  // A last event with two digests where the identifier lists SHA-256 only: it counts as size 0.
  log_bytes mismatched = crypto_agile_log(1);
  mismatched.add(tcg_crypto_agile_event(9, 6, {TCG_SHA256, TCG_SHA1}, {7}));
  struct case_ {
    const char* name;
    const log_bytes* log;
    uint64_t last;
    bool copied;
    size_t want_size;
  };
  // The size is the offset of the last entry plus that event's own size. A last entry of 0 means
  // an empty log, which still gives a table, of size 0. In the mismatched log the event at entry 2
  // counts as 0 bytes, so the copy is offsets[2] long and keeps entries 0 and 1.
  const case_ cases[] = {
      {"whole log", &events, events.entry(2), true, events.bytes.size()},
      {"no last entry", &events, 0, true, 0},
      {"ends at the identifier event: its header stays", &events, events.entry(0), true, events.offsets[1]},
      {"last entry before the first: no log", &events, events.address() - 64, false, 0},
      {"invalid last event ends the copy where it begins", &mismatched, mismatched.entry(2), true,
       mismatched.offsets[2]},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    // Handles and protocol belong to one pass of the loop, so each case works with the log it sets
    // itself.
    fake_handles own{firmware};
    fake_tcg2 tcg2;
    tcg2.install(own);
    tcg2.event_logs[2] = {EFI_SUCCESS, c.log->address(), c.last, false};
    copy_tpm_event_log();
    if (!c.copied) {
      EXPECT_EQ(table(), nullptr);
      EXPECT_EQ(live_pool(), 0u);
      continue;
    }
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->size, c.want_size);
    EXPECT_EQ(copied(),
              std::vector<uint8_t>(c.log->bytes.begin(), c.log->bytes.begin() + static_cast<ptrdiff_t>(c.want_size)));
    EXPECT_EQ(table()->final_events_preboot_size, 0u);
    release_table();
  }
}

TEST_F(tpm_log_test, a_missing_crypto_agile_log_falls_back_to_tcg_1_2) {
  fake_tcg2 tcg2;
  tcg2.install(handles);
  log_bytes events;
  // A TCG 1.2 event is a 32-byte header, which holds the data size, followed by the data. It can
  // be sized without an identifier event, so this log has none.
  events.add(tcg_1_2_event(0, 8, {1, 2, 3, 4}));
  events.add(tcg_1_2_event(4, 13, std::vector<uint8_t>(10, 5)));
  // Success with address 0 means there is no log in this format, so the status alone is not enough
  // to go by.
  tcg2.event_logs[2] = {EFI_SUCCESS, 0, 0, false};
  tcg2.event_logs[1] = {EFI_SUCCESS, events.address(), events.entry(1), false};
  std::vector<uint8_t> final_events(16, 0);
  // The table claims one event, yet the preboot size must stay 0 when the log is in the TCG 1.2
  // format.
  final_events[8] = 1;
  install_final_events(&final_events, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);

  copy_tpm_event_log();
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(tcg2.formats_asked, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(table()->format, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
  EXPECT_EQ(table()->final_events_preboot_size, 0u);
  EXPECT_EQ(copied(), events.bytes);
  release_table();
}

TEST_F(tpm_log_test, the_cc_protocol_gives_its_log_and_final_events) {
  fake_cc_measurement cc;
  cc.install(handles);
  log_bytes events = crypto_agile_log(1);
  cc.event_log = {EFI_SUCCESS, events.address(), events.entry(1), false};
  std::vector<uint8_t> final_events(16, 0);
  final_events[8] = 1;
  std::vector<uint8_t> event = tcg_crypto_agile_event(2, 6, {TCG_SHA256}, {9, 9});
  final_events.insert(final_events.end(), event.begin(), event.end());
  // The CC protocol's final events have a GUID of their own; under the TCG2 GUID there is nothing
  // in this test.
  install_final_events(&final_events, EFI_CC_FINAL_EVENTS_TABLE_GUID);

  copy_tpm_event_log();
  ASSERT_NE(table(), nullptr);
  // A CC log has the crypto-agile layout, so the table records it under the TCG 2 format number.
  EXPECT_EQ(table()->format, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_EQ(copied(), events.bytes);
  EXPECT_EQ(table()->final_events_preboot_size, event.size());
  release_table();
}

TEST_F(tpm_log_test, nothing_without_a_protocol_or_a_log) {
  // The first call finds no protocol at all; the second, below, finds one that fails for both
  // formats.
  copy_tpm_event_log();
  EXPECT_EQ(table(), nullptr);
  fake_tcg2 tcg2;
  tcg2.install(handles);
  tcg2.event_logs[2].status = EFI_DEVICE_ERROR;
  tcg2.event_logs[1].status = EFI_DEVICE_ERROR;
  copy_tpm_event_log();
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(live_pool(), 0u);
  // A machine without a log is a normal case and gets no error message.
  EXPECT_EQ(log(), "");
}

TEST_F(tpm_log_test, allocation_and_install_failures) {
  fake_tcg2 tcg2;
  tcg2.install(handles);
  log_bytes events = crypto_agile_log(1);
  tcg2.event_logs[2] = {EFI_SUCCESS, events.address(), events.entry(1), false};
  // With 0 the next pool allocation fails; -1 turns the failure off again.
  firmware.fail_pool_after = 0;
  copy_tpm_event_log();
  firmware.fail_pool_after = -1;
  EXPECT_EQ(log(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
  // Now the allocation succeeds and the installation fails, so the stub has to free the block it
  // has just filled.
  firmware.install_table_status = EFI_OUT_OF_RESOURCES;
  copy_tpm_event_log();
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(live_pool(), 0u);
}

// The span borrows the vector's storage, so the vector must outlive it and keep its size.
byte_span span_of(const std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}

TEST(crypto_agile_event_size, follows_the_identifier_event) {
  std::vector<uint8_t> spec = tcg_spec_id_event({TCG_SHA1, TCG_SHA256});
  // The digests stand in the opposite order from the identifier's list. Their sizes are looked up
  // by algorithm, so the order does not matter.
  std::vector<uint8_t> event = tcg_crypto_agile_event(9, 6, {TCG_SHA256, TCG_SHA1}, {1, 2, 3});
  EXPECT_EQ(crypto_agile_event_size(span_of(event), span_of(spec)), event.size());

  // Algorithm 0x000c is not in the identifier's list, so its digest cannot be skipped and the
  // event counts as invalid.
  std::vector<uint8_t> unlisted = tcg_crypto_agile_event(9, 6, {TCG_SHA256, {0x000c, 48}}, {1});
  EXPECT_EQ(crypto_agile_event_size(span_of(unlisted), span_of(spec)), 0u);
  // Zero in both numbers and no data: the event sizes to 0 even though its digests are well
  // formed.
  std::vector<uint8_t> empty = tcg_crypto_agile_event(0, 0, {TCG_SHA1, TCG_SHA256}, {});
  EXPECT_EQ(crypto_agile_event_size(span_of(empty), span_of(spec)), 0u);

  std::vector<uint8_t> bad_signature = spec;
  // The identifier's signature starts at byte 32, straight after the header of its TCG 1.2 style
  // event.
  bad_signature[32] = 'X';
  EXPECT_EQ(crypto_agile_event_size(span_of(event), span_of(bad_signature)), 0u);
  // An algorithm count beyond what the identifier's own data holds.
  std::vector<uint8_t> overlong = spec;
  // The count sits at byte 56, after 32 bytes of event header and 24 of identifier fields. At 4
  // bytes an algorithm, 200 of them would need 800 bytes.
  overlong[56] = 200;
  EXPECT_EQ(crypto_agile_event_size(span_of(event), span_of(overlong)), 0u);
}

TEST(crypto_agile_event_size, an_event_or_identifier_cut_short_is_never_read_past) {
  std::vector<uint8_t> spec = tcg_spec_id_event({TCG_SHA256});
  std::vector<uint8_t> event = tcg_crypto_agile_event(9, 6, {TCG_SHA256}, {1, 2, 3});
  struct cut_case {
    const char* name;
    size_t event_bytes;  // of the event
    size_t spec_bytes;   // of the identifier
    // The two failures differ: nullopt says the event runs past its span, while 0 says the event
    // or the identifier is invalid.
    std::optional<uint64_t> want;
  };
  // An event opens with 12 bytes of PCR, type and digest count, so 11 bytes end inside the header.
  // The algorithm number takes bytes 12 and 13 and the SHA-256 digest bytes 14 to 45, so 20 bytes
  // end inside the digest. An algorithm entry of the identifier is 4 bytes, so 3 bytes do not hold
  // the first one.
  const cut_case cases[] = {
      {"whole", event.size(), spec.size(), event.size()},
      {"data one byte short", event.size() - 1, spec.size(), std::nullopt},
      {"inside the digest", 20, spec.size(), std::nullopt},
      {"inside the header", 11, spec.size(), std::nullopt},
      {"nothing", 0, spec.size(), std::nullopt},
      // The identifier's list is read only inside its span: cut short, it is no identifier.
      {"identifier without its whole list", event.size(), TCG_SPEC_ID_ALGORITHMS_OFFSET + 3, 0},
      {"identifier without its count", event.size(), 56, 0},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto_agile_event_size({event.data(), c.event_bytes}, {spec.data(), c.spec_bytes}), c.want);
  }
  // The identifier event is sized from its own header; one byte less than the whole event, or 31
  // bytes of a 32-byte header, gives nullopt.
  EXPECT_EQ(tcg_pcr_event_size(span_of(spec)), spec.size());
  EXPECT_EQ(tcg_pcr_event_size({spec.data(), spec.size() - 1}), std::nullopt);
  EXPECT_EQ(tcg_pcr_event_size({spec.data(), 31}), std::nullopt);
}

// The copy from spans of exactly the bytes there are: nothing is read beyond them, and an event
// that runs past them is beyond the log.
TEST_F(tpm_log_test, the_copy_stays_inside_the_bytes_it_is_given) {
  log_bytes events = crypto_agile_log(2);
  std::vector<uint8_t> final_events(16, 0);
  final_events[8] = 3;  // one more than there are
  std::vector<uint8_t> first = tcg_crypto_agile_event(9, 6, {TCG_SHA256}, {1, 2, 3});
  std::vector<uint8_t> second = tcg_crypto_agile_event(9, 6, {TCG_SHA256}, {4});
  final_events.insert(final_events.end(), first.begin(), first.end());
  final_events.insert(final_events.end(), second.begin(), second.end());
  // The source names the last entry by its offset in the span, where the protocols give an
  // address.
  const uint64_t last = events.offsets[2];
  struct span_case {
    const char* name;
    size_t log_bytes;
    size_t final_bytes;
    efi_status want;
    uint32_t want_final;
  };
  // The count claims three final events, but the walk sums only those that lie whole inside the
  // span: both in the first case, and just the first once a byte is missing. With 15 bytes the
  // count itself is incomplete and the sum is 0. The log is treated more strictly: if its last
  // event is cut short or starts beyond the span, there is no table at all.
  const span_case cases[] = {
      {"whole log, final events until they end", events.bytes.size(), final_events.size(), EFI_SUCCESS,
       static_cast<uint32_t>(first.size() + second.size())},
      {"a final event cut short ends the walk before it", events.bytes.size(), final_events.size() - 1, EFI_SUCCESS,
       static_cast<uint32_t>(first.size())},
      {"final events without their count", events.bytes.size(), 15, EFI_SUCCESS, 0},
      {"a last event cut short: no log", events.bytes.size() - 1, final_events.size(), EFI_NOT_FOUND, 0},
      {"a last entry past the end: no log", last - 1, final_events.size(), EFI_NOT_FOUND, 0},
  };
  for (const span_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact copies, so that the sanitizer sees any read past them.
    std::vector<uint8_t> log(events.bytes.begin(), events.bytes.begin() + static_cast<ptrdiff_t>(c.log_bytes));
    std::vector<uint8_t> final_copy(final_events.begin(), final_events.begin() + static_cast<ptrdiff_t>(c.final_bytes));
    tpm_log_source source{span_of(log), true, last, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, span_of(final_copy)};
    EXPECT_EQ(copy_tpm_event_log_from(source), c.want);
    if (c.want != EFI_SUCCESS) {
      EXPECT_EQ(table(), nullptr);
      EXPECT_EQ(live_pool(), 0u);
      continue;
    }
    ASSERT_NE(table(), nullptr);
    // The cases that succeed all pass the full log and differ only in their final events.
    EXPECT_EQ(copied(), events.bytes);
    EXPECT_EQ(table()->final_events_preboot_size, c.want_final);
    release_table();
  }
}

}  // namespace
