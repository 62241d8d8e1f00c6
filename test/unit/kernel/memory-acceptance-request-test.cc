// The memory acceptance request: the firmware's protocol asked once, with itself, when present.

#include <gtest/gtest.h>

#include "kernel/efi/memory-acceptance.h"
#include "platform/efi/protocol/memory-acceptance.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

efi_memory_acceptance_protocol* asked_with = nullptr;
int asked = 0;
efi_status answer = EFI_SUCCESS;

efi_status EFIAPI allow_unaccepted(efi_memory_acceptance_protocol* self) {
  asked_with = self;
  asked++;
  return answer;
}

class memory_acceptance_request : public efi_test {
 protected:
  efi_memory_acceptance_protocol protocol{allow_unaccepted};

  memory_acceptance_request() {
    asked_with = nullptr;
    asked = 0;
  }
};

TEST_F(memory_acceptance_request, the_protocol_is_asked_with_itself_and_a_failure_only_logged) {
  struct request_case {
    const char* name;
    efi_status answer;
    const char* log;
  };
  const request_case cases[] = {
      {"accepted", EFI_SUCCESS, ""},
      {"refused", EFI_UNSUPPORTED, "EFI stub: ERROR: Memory acceptance protocol failed\r\n"},
  };
  handles.add(EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID, &protocol);
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.name);
    asked = 0;
    console.outputs.clear();
    answer = c.answer;
    request_unaccepted_memory();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(asked_with, &protocol);
    EXPECT_EQ(log(), c.log);
  }
}

TEST_F(memory_acceptance_request, without_the_protocol_nothing_is_asked_or_logged) {
  request_unaccepted_memory();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(log(), "");
}

}  // namespace
