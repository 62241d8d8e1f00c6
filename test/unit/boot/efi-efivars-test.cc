/*
 * Runs the EFI variable helpers efivar_set_str16, efivar_set_raw and efivar_read_raw against an
 * in-memory variable store. The fixture installs that store in the fake firmware before each test
 * body, so what the helpers write can be looked up in it directly, and what a test puts there is
 * what the helpers read. Failures are injected by variable name, and a hook lets a variable change
 * between two reads. Where a helper is expected to halt, the call runs in a child process and only
 * its exit code and message are checked. The last test drives the runtime services without the
 * helpers, to pin down the store's own behaviour.
 */
#include "src/boot/efi-efivars.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "src/boot/util.h"
#include "test/fake-firmware/variables.h"
#include "test/unit/boot/test-env.h"

namespace {

// Without the non-volatile bit a variable is gone after a reset, and the runtime bit lets the
// operating system read it.
constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Kept across resets but without runtime access, so the variable can no longer be read once boot
// services have ended.
constexpr uint32_t HIDDEN = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

class efivars : public stub_test {
 protected:
  // A new fixture is built for each test, so no variable or injected failure carries over to the
  // next one.
  fake_variables vars;
  efivars() { vars.install(fw); }
};

std::string guid_text(const efi_guid& g) {
  // 32 hex digits, 4 dashes and the terminating NUL make 37.
  char text[37];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

TEST_F(efivars, vendor_guids) {
  // The first three fields are printed as integers, not as bytes in memory order, so the text has
  // the usual GUID form on a little-endian machine too.
  EXPECT_EQ(guid_text(LOADER_VENDOR_GUID), "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f");
  EXPECT_EQ(guid_text(EFI_GLOBAL_VARIABLE), "8be4df61-93ca-11d2-aa0d-00e098032b8c");
}

TEST_F(efivars, set_str16_writes_the_text_and_its_nul_volatile) {
  EXPECT_EQ(efivar_set_str16(&LOADER_VENDOR_GUID, u"StubPcrKernelImage", u"11"), EFI_SUCCESS);
  const auto* v = vars.find(LOADER_VENDOR_GUID, u"StubPcrKernelImage");
  ASSERT_NE(v, nullptr);
  // Two UTF-16 units and the NUL, low byte first: 3 * 2 = 6 bytes. A size that left out the
  // terminator would give 4.
  EXPECT_EQ(v->data, (std::vector<uint8_t>{'1', 0, '1', 0, 0, 0}));
  EXPECT_EQ(v->attributes, VOLATILE);

  // An empty string is still a value: its NUL alone is stored, 2 bytes. Only a null pointer
  // deletes.
  EXPECT_EQ(efivar_set_str16(&LOADER_VENDOR_GUID, u"StubInfo", u""), EFI_SUCCESS);
  EXPECT_EQ(vars.find(LOADER_VENDOR_GUID, u"StubInfo")->data, (std::vector<uint8_t>{0, 0}));
}

TEST_F(efivars, null_string_and_size_zero_delete) {
  vars.put_str16(LOADER_VENDOR_GUID, u"StubProfile", u"3", VOLATILE);
  EXPECT_EQ(efivar_set_str16(&LOADER_VENDOR_GUID, u"StubProfile", nullptr), EFI_SUCCESS);
  EXPECT_EQ(vars.find(LOADER_VENDOR_GUID, u"StubProfile"), nullptr);
  // Deleting again is the firmware's EFI_NOT_FOUND, passed on as it is.
  EXPECT_EQ(efivar_set_str16(&LOADER_VENDOR_GUID, u"StubProfile", nullptr), EFI_NOT_FOUND);

  vars.put(LOADER_VENDOR_GUID, u"LoaderBootSecret", {1, 2, 3}, HIDDEN);
  // A null buffer is accepted here because the size is 0; with a size of 4 the same call halts, as
  // a later test shows.
  EXPECT_EQ(efivar_set_raw(&LOADER_VENDOR_GUID, u"LoaderBootSecret", nullptr, 0, HIDDEN), EFI_SUCCESS);
  EXPECT_EQ(vars.find(LOADER_VENDOR_GUID, u"LoaderBootSecret"), nullptr);
}

TEST_F(efivars, set_raw_keeps_the_attributes_and_passes_failures_on) {
  // The 30 bytes not listed are zero, so a helper that stopped at the first zero byte would fail
  // the comparison of the data.
  const uint8_t secret[32] = {0xaa, 0x55};
  EXPECT_EQ(efivar_set_raw(&LOADER_VENDOR_GUID, u"LoaderBootSecret", secret, sizeof(secret), HIDDEN), EFI_SUCCESS);
  const auto* v = vars.find(LOADER_VENDOR_GUID, u"LoaderBootSecret");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, HIDDEN);
  EXPECT_EQ(v->data, std::vector<uint8_t>(secret, secret + sizeof(secret)));
  // The same name under another vendor is another variable.
  EXPECT_EQ(vars.find(EFI_GLOBAL_VARIABLE, u"LoaderBootSecret"), nullptr);

  // The refusal is keyed by name, so the write of LoaderBootSecret above was not affected.
  vars.fail_set[u"StubInfo"] = EFI_WRITE_PROTECTED;
  EXPECT_EQ(efivar_set_str16(&LOADER_VENDOR_GUID, u"StubInfo", u"x"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(vars.find(LOADER_VENDOR_GUID, u"StubInfo"), nullptr);

  // The text is matched as a regular expression, hence the escaped bars. The halt ends only the
  // child process, and the test goes on.
  EXPECT_EXIT(efivar_set_raw(&LOADER_VENDOR_GUID, u"StubInfo", nullptr, 4, VOLATILE),
              ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'buf \\|\\| size == 0' failed");
}

// Out-parameters start as these, so a test sees which ones were written.
constexpr uint32_t SENTINEL_ATTRIBUTES = 0xdeadbeef;
// Far larger than any value stored in these tests, so an unwritten size cannot pass for a real
// one.
constexpr size_t SENTINEL_SIZE = 0xbadc0de;

TEST_F(efivars, read_raw_fills_only_the_requested_out_parameters) {
  struct read_case {
    const char* name;
    std::optional<std::vector<uint8_t>> stored;  // nullopt: no such variable
    // A false flag passes a null pointer for that parameter, and its sentinel must then survive
    // the call.
    bool want_attributes, want_data, want_size;
  };
  const std::vector<uint8_t> value = {'1', 0, '2', 0, 0, 0};
  const read_case cases[] = {
      {"everything", value, true, true, true},        {"size only", value, false, false, true},
      {"data only", value, false, true, false},       {"attributes only", value, true, false, false},
      {"existence only", value, false, false, false}, {"empty variable", std::vector<uint8_t>{}, true, true, true},
      {"missing", std::nullopt, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the last case would still find the variable stored by the case before it.
    vars.store.clear();
    if (c.stored)
      vars.put(LOADER_VENDOR_GUID, u"LoaderSystemToken", *c.stored, HIDDEN);

    uint32_t attributes = SENTINEL_ATTRIBUTES;
    // A block of its own, so a written owner shows as a different pointer.
    pool_ptr<uint8_t> owned{static_cast<uint8_t*>(xmalloc(1))};
    const uint8_t* sentinel_data = owned.get();
    size_t size = SENTINEL_SIZE;
    efi_status s = efivar_read_raw(&LOADER_VENDOR_GUID, u"LoaderSystemToken", c.want_attributes ? &attributes : nullptr,
                                   c.want_data ? &owned : nullptr, c.want_size ? &size : nullptr);
    const void* data = owned.get();

    if (!c.stored) {
      EXPECT_EQ(s, EFI_NOT_FOUND);
      EXPECT_EQ(attributes, SENTINEL_ATTRIBUTES);
      EXPECT_EQ(data, sentinel_data);
      EXPECT_EQ(size, SENTINEL_SIZE);
    } else {
      EXPECT_EQ(s, EFI_SUCCESS);
      // A variable of zero bytes is read with success, but the attributes come back as 0 and not
      // as HIDDEN, the size as 0 and the owner as null.
      bool empty = c.stored->empty();
      EXPECT_EQ(attributes, !c.want_attributes ? SENTINEL_ATTRIBUTES : empty ? 0 : HIDDEN);
      EXPECT_EQ(size, c.want_size ? c.stored->size() : SENTINEL_SIZE);
      if (!c.want_data) {
        EXPECT_EQ(data, sentinel_data);
      } else if (empty) {
        EXPECT_EQ(data, nullptr);
      } else {
        // The caller owns a pool copy of exactly the variable's bytes.
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(memory.pool.at(owned.get()), c.stored->size());
        EXPECT_EQ(std::vector<uint8_t>(owned.get(), owned.get() + c.stored->size()), *c.stored);
      }
    }
    // With the caller's block released nothing may be left: neither the replaced one-byte block
    // nor a buffer used during the read.
    owned.reset();
    EXPECT_EQ(memory.live_pool(), 0u);
  }
}

TEST_F(efivars, read_raw_failures_leave_out_parameters_and_no_allocation) {
  struct failure_case {
    const char* name;
    efi_status injected;  // on the size query; 0: the variable grows before the read instead
    efi_status expect;
  };
  const failure_case cases[] = {
      {"size query refused", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"security violation passed on", EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION},
      {"variable grew between the calls", EFI_SUCCESS, EFI_BUFFER_TOO_SMALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vars.put(LOADER_VENDOR_GUID, u"LoaderFeatures", {1, 2, 3, 4}, VOLATILE);
    vars.fail_get.clear();
    vars.after_get = nullptr;
    // In the growing case the size query sees 4 bytes, the hook then stores 8, and the second call
    // fails because its buffer was sized for 4.
    if (c.injected != EFI_SUCCESS)
      vars.fail_get[u"LoaderFeatures"] = c.injected;
    else
      vars.after_get = [&](const std::u16string&) {
        vars.put(LOADER_VENDOR_GUID, u"LoaderFeatures", std::vector<uint8_t>(8, 9), VOLATILE);
      };
    size_t calls_before = vars.get_calls;

    uint32_t attributes = SENTINEL_ATTRIBUTES;
    pool_ptr<uint8_t> data{static_cast<uint8_t*>(xmalloc(1))};
    const uint8_t* sentinel_data = data.get();
    size_t size = SENTINEL_SIZE;
    EXPECT_EQ(efivar_read_raw(&LOADER_VENDOR_GUID, u"LoaderFeatures", &attributes, &data, &size), c.expect);
    EXPECT_EQ(attributes, SENTINEL_ATTRIBUTES);
    EXPECT_EQ(data.get(), sentinel_data);
    EXPECT_EQ(size, SENTINEL_SIZE);
    EXPECT_EQ(memory.live_pool(), 1u);  // only the caller's own block
    data.reset();
    // A refused size query ends the read after one call. Growth is noticed on the second call, and
    // there is no third attempt.
    EXPECT_EQ(vars.get_calls - calls_before, c.injected != EFI_SUCCESS ? 1u : 2u);
  }
  vars.after_get = nullptr;
}

TEST_F(efivars, read_raw_allocation_failure_is_an_assertion) {
  vars.put(LOADER_VENDOR_GUID, u"LoaderFeatures", {1}, VOLATILE);
  // With 0 as the first argument the very first allocation fails. The read needs a buffer even
  // though all three out-parameters are null, and running out of memory there halts instead of
  // returning a status.
  EXPECT_EXIT(
      {
        memory.fail_after(0, 1);
        efivar_read_raw(&LOADER_VENDOR_GUID, u"LoaderFeatures", nullptr, nullptr, nullptr);
      },
      ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'BS->AllocatePool");
}

// The store itself: the firmware rules other stub code relies on.
TEST_F(efivars, fake_store_follows_the_firmware_rules) {
  const char16_t* name = u"LoaderEntries";
  const uint8_t ab[] = {'a', 'b'};
  const uint8_t cd[] = {'c', 'd'};
  EXPECT_EQ(RT->SetVariable(name, &LOADER_VENDOR_GUID, VOLATILE, 2, ab), EFI_SUCCESS);
  EXPECT_EQ(RT->SetVariable(name, &LOADER_VENDOR_GUID, VOLATILE | EFI_VARIABLE_APPEND_WRITE, 2, cd), EFI_SUCCESS);
  // Appending nothing succeeds and keeps the value, whereas a plain write of size 0 would delete
  // the variable.
  EXPECT_EQ(RT->SetVariable(name, &LOADER_VENDOR_GUID, VOLATILE | EFI_VARIABLE_APPEND_WRITE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(vars.find(LOADER_VENDOR_GUID, name)->data, (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
  // A rewrite with other attributes is refused and changes nothing.
  EXPECT_EQ(RT->SetVariable(name, &LOADER_VENDOR_GUID, HIDDEN, 2, ab), EFI_INVALID_PARAMETER);
  // The append bit only selects the kind of write; it is not kept among the stored attributes.
  EXPECT_EQ(vars.find(LOADER_VENDOR_GUID, name)->attributes, VOLATILE);
  // Runtime access needs boot-service access.
  EXPECT_EQ(RT->SetVariable(u"X", &LOADER_VENDOR_GUID, EFI_VARIABLE_RUNTIME_ACCESS, 2, ab), EFI_INVALID_PARAMETER);

  uint8_t buf[4] = {};
  size_t size = 3;
  uint32_t attributes = 0;
  EXPECT_EQ(RT->GetVariable(name, &LOADER_VENDOR_GUID, &attributes, &size, buf), EFI_BUFFER_TOO_SMALL);
  // The refused call has changed size from 3 to the 4 bytes needed, so the next call can pass it
  // on unchanged.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RT->GetVariable(name, &LOADER_VENDOR_GUID, &attributes, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
  EXPECT_EQ(attributes, VOLATILE);
  // Attributes 0 deletes as a size of 0 does.
  EXPECT_EQ(RT->SetVariable(name, &LOADER_VENDOR_GUID, 0, 2, ab), EFI_SUCCESS);
  EXPECT_EQ(RT->GetVariable(name, &LOADER_VENDOR_GUID, nullptr, &size, buf), EFI_NOT_FOUND);
}

}  // namespace
