#include "kernel/efi/measure.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "test/fake-firmware/cc-measurement.h"
#include "test/fake-firmware/tcg2.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

// The record as the firmware must receive it: 26 bytes of head, then the description.
std::vector<uint8_t> tagged_record(uint32_t index, uint32_t event_id, const std::string& description) {
  std::vector<uint8_t> r;
  uint32_t description_size = static_cast<uint32_t>(description.size() + 1);
  put_u32(&r, 26 + description_size);
  put_u32(&r, 14);
  put_u16(&r, 1);
  put_u32(&r, index);
  put_u32(&r, 6);
  put_u32(&r, event_id);
  put_u32(&r, description_size);
  r.insert(r.end(), description.begin(), description.end());
  r.push_back(0);
  return r;
}

struct row_case {
  int row;
  uint32_t event_id;
  const char* description;
};
const row_case ROWS[] = {
    {TAGGED_EVENT_INITRD, 0x8f3b22ec, "Kivar initrd"},
    {TAGGED_EVENT_LOAD_OPTIONS, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"},
};

class measure_test : public efi_test {
 protected:
  const std::vector<uint8_t> data{'d', 'a', 't', 'a', 0, 1, 2};
  uint64_t address() const { return reinterpret_cast<uintptr_t>(data.data()); }
};

TEST_F(measure_test, tcg2_gets_the_tagged_event_into_pcr_9) {
  fake_tcg2 tcg2;
  tcg2.install(handles);
  for (const row_case& c : ROWS) {
    SCOPED_TRACE(c.description);
    tcg2.log.events.clear();
    EXPECT_EQ(log_tagged_measurement(address(), data.size(), c.row), EFI_SUCCESS);
    ASSERT_EQ(tcg2.log.events.size(), 1u);
    EXPECT_EQ(tcg2.log.events[0].flags, 0u);
    EXPECT_EQ(tcg2.log.events[0].data, data);
    EXPECT_EQ(tcg2.log.events[0].record, tagged_record(9, c.event_id, c.description));
    EXPECT_EQ(live_pool(), 0u);
  }
  EXPECT_EQ(log(), "");
}

TEST_F(measure_test, tcg2_is_preferred_over_the_cc_protocol) {
  fake_cc_measurement cc;
  cc.install(handles);
  fake_tcg2 tcg2;
  tcg2.install(handles);
  EXPECT_EQ(log_tagged_measurement(address(), data.size(), TAGGED_EVENT_INITRD), EFI_SUCCESS);
  EXPECT_EQ(tcg2.log.events.size(), 1u);
  EXPECT_TRUE(cc.log.events.empty());
}

TEST_F(measure_test, cc_protocol_gets_the_register_pcr_9_maps_to) {
  fake_cc_measurement cc;
  cc.install(handles);
  // The TDX mapping puts PCR 9 in register 3.
  EXPECT_EQ(log_tagged_measurement(address(), data.size(), TAGGED_EVENT_INITRD), EFI_SUCCESS);
  ASSERT_EQ(cc.log.events.size(), 1u);
  EXPECT_EQ(cc.log.events[0].data, data);
  EXPECT_EQ(cc.log.events[0].record, tagged_record(3, 0x8f3b22ec, "Kivar initrd"));
}

TEST_F(measure_test, failures_warn_with_the_row_and_return_the_status) {
  struct failure_case {
    const char* name;
    bool use_cc;
    int pool_after;
    efi_status status;
  };
  const failure_case cases[] = {
      {"hash fails", false, -1, EFI_DEVICE_ERROR},
      {"record allocation fails", false, 0, EFI_OUT_OF_RESOURCES},
      {"register map fails", true, -1, EFI_INVALID_PARAMETER},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_handles own{firmware};
    console.outputs.clear();
    std::optional<fake_tcg2> tcg2;
    std::optional<fake_cc_measurement> cc;
    if (c.use_cc) {
      cc.emplace();
      cc->install(own);
      cc->map_status = c.status;
    } else {
      tcg2.emplace();
      tcg2->install(own);
      tcg2->log.fail_extend(c.status);
    }
    firmware.fail_pool_after = c.pool_after;
    EXPECT_EQ(log_tagged_measurement(address(), data.size(), TAGGED_EVENT_LOAD_OPTIONS), c.status);
    firmware.fail_pool_after = -1;
    char want[128];
    std::snprintf(want, sizeof(want), "EFI stub: WARNING: Failed to measure data for event 1: 0x%lx\r\n", c.status);
    EXPECT_EQ(log(), want);
    EXPECT_EQ(live_pool(), 0u);
  }
}

TEST_F(measure_test, without_a_protocol_it_is_unsupported_silently) {
  EXPECT_EQ(log_tagged_measurement(address(), data.size(), TAGGED_EVENT_INITRD), EFI_UNSUPPORTED);
  EXPECT_EQ(log(), "");
  EXPECT_EQ(live_pool(), 0u);
}

}  // namespace
