#pragma once
// Trust on first use of unsigned addons: a profile's token opts in; the first boot of that
// profile under Secure Boot records the SHA-256 of every unsigned addon it finds in a
// non-volatile variable, and later boots admit only the recorded files. The outcome is published
// in "StubTofuState" and "StubTofuAddons".

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/protocol/simple-text-input-ex.h"
#include "platform/efi/status.h"
#include "src/boot/util.h"

enum tofu_state : int {
  TOFU_STATE_NONE = 0,
  TOFU_STATE_ENROLLING = 1,
  TOFU_STATE_ENROLLED = 2,
  TOFU_STATE_VERIFIED = 3,
  TOFU_STATE_INCOMPLETE = 4,
  TOFU_STATE_DAMAGED = 5,
};

// The published names; entry 0 is never published.
inline constexpr const char16_t* tofu_state_names[] = {
    nullptr, u"enrolling", u"enrolled", u"verified", u"incomplete", u"damaged",
};

constexpr size_t TOFU_TOKEN_MAX = 64;
constexpr size_t TOFU_HASHES_MAX = 64;
constexpr size_t TOFU_DIGEST_SIZE = 32;
// Magic "TOFU", version, three flag bytes.
constexpr size_t TOFU_RECORD_HEADER_SIZE = 8;
constexpr uint8_t TOFU_RECORD_VERSION = 1;
// The record is for the boot phase only: the running system must not be able to rewrite it.
constexpr uint32_t TOFU_RECORD_ATTRIBUTES = 0x3;
// The published state: readable by the running system.
constexpr uint32_t TOFU_PUBLISHED_ATTRIBUTES = 0x6;

// One per boot, zero-filled before tofu_setup.
struct tofu_context {
  tofu_state state = TOFU_STATE_NONE;
  pool_ptr<char> token;
  pool_ptr<char16_t> variable;  // "StubTofuRecord-<token>"
  bool incomplete_scan = false;
  bool no_access = false;
  pool_ptr<uint8_t> hashes;  // n_hashes digests of TOFU_DIGEST_SIZE bytes; null when there are none
  size_t n_hashes = 0;
  pool_ptr<uint8_t> dbx;
  size_t dbx_size = 0;
  pool_ptr<uint8_t> moklistx;
  size_t moklistx_size = 0;
  pool_ptr<uint8_t> accepted_addons;  // UTF-16 paths, each with its NUL, back to back
  size_t accepted_addons_size = 0;

  tofu_context() = default;
  tofu_context(const tofu_context&) = delete;
  tofu_context& operator=(const tofu_context&) = delete;
};

// The key reader's choice of inputs, made on its first call of the boot.
struct tofu_key_inputs {
  efi_simple_text_input_ex_protocol* console_input_ex;
  efi_simple_text_input_ex_protocol* extra_input_ex;
  bool key_inputs_chosen;
};
extern tofu_key_inputs tofu_key_inputs_state;

// The last "TOFU=" value of a profile's KEY=VALUE text (size bytes), when it is a valid token:
// 1 to TOFU_TOKEN_MAX letters, digits, '.', '_' or '-'. An invalid one is logged and gives null.
pool_ptr<char> profile_tofu_token(const char* text, size_t size);

// Sets the context up from the selected profile's ".profile" bytes (empty when absent): the
// token, the record's name, the revocation lists and the state the record gives.
void tofu_setup(efi_loaded_image_protocol* loaded_image, std::span<const uint8_t> profile, tofu_context* c);

// Reads and checks the record: on success hashes and n_hashes hold its digests. EFI_NOT_FOUND
// when there is none, EFI_PROTOCOL_ERROR (logged) for a malformed one, else the firmware's status
// (logged).
efi_status read_record(tofu_context* c);

// The record as it is written: header, then the digests in order.
efi_status write_record(tofu_context* c);

// Enrollment, run only in TOFU_STATE_ENROLLING: hashes the unsigned, usable addons of the global
// and the image's directories, then writes the record.
void enroll_all_addons(efi_handle stub_image, efi_loaded_image_protocol* loaded_image, const char* uname,
                       tofu_context* c);
void enroll_addons_dir(efi_file_protocol* root, const char16_t* directory, const char* uname, tofu_context* c);
void tofu_enroll(tofu_context* c, const void* buffer, size_t size, const char16_t* path);
void tofu_commit(tofu_context* c);

// Waits for one key press or 2 s, whichever comes first.
void console_key_read();

// Whether an unsigned addon file may be used on this boot. Refusals are logged.
bool tofu_check(tofu_context* c, const void* buffer, size_t size, const char16_t* path);
// Records the path of an unsigned addon that was collected.
void tofu_accept(tofu_context* c, const char16_t* path);

// Publishes "StubTofuState" and "StubTofuAddons", or removes stale ones when there is nothing to
// publish. An enrollment that never committed ends incomplete here.
void tofu_publish(tofu_context* c);
