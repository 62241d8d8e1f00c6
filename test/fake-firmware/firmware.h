#pragma once
// The tables a fake firmware hands to the code under test. Pieces (memory, console, stall,
// handles, RNG, ...) fill the members of boot_services and runtime_services; a test composes the
// pieces it needs. The system table does not hand out those two tables themselves but a front
// of the same layout whose every entry counts the call, answers an injected failure, traps a
// boot service called after ExitBootServices, and then calls the member the pieces filled.
// Nothing here knows a deliverable's globals: a binder (bind-stub.h, bind-kernel.h) points them
// at a fake for one scope.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/efi/status.h"
#include "platform/efi/system-table.h"

// Exit ends the process with this code after printing "Exit: status=0x..." to stderr.
constexpr int FAKE_IMAGE_EXIT = 88;
// A firmware service called when it no longer may be (after ExitBootServices was called) ends
// the process with this code after printing "firmware called after ExitBootServices: <name>".
constexpr int FAKE_FIRMWARE_AFTER_EXIT = 89;

struct fake_handles;

struct fake_firmware {
  efi_system_table system_table{};
  efi_boot_services boot_services{};
  efi_runtime_services runtime_services{};

  // 0 before ExitBootServices; 1 after a call that failed (only GetMemoryMap and
  // ExitBootServices may follow); 2 after it succeeded (no boot service may follow).
  int boot_services_state = 0;

  fake_firmware();
  fake_firmware(const fake_firmware&) = delete;
  fake_firmware& operator=(const fake_firmware&) = delete;
  ~fake_firmware();

  // Every firmware call through the tables this fake hands out, and every protocol function of
  // its pieces, counts once, from 1. A sweep runs a flow once to learn how many calls it makes,
  // then once per call k with fail_call(k, status).
  size_t call_count() const { return calls_.size(); }
  // The names of the calls made so far, in order.
  const std::vector<const char*>& calls() const { return calls_; }
  // Call number k answers status without running; a service that returns no status runs anyway.
  void fail_call(size_t k, efi_status status) {
    fail_at_ = k;
    fail_status_ = status;
  }
  void reset_calls() {
    calls_.clear();
    fail_at_ = 0;
  }

  // For the pieces: counts a call of service, traps it after ExitBootServices, and returns the
  // status it must answer without doing anything, or EFI_SUCCESS to go on.
  efi_status enter(const char* service, bool allowed_after_failed_exit = false);
  // The same for a service that may be called at any time (the runtime services): never traps.
  efi_status count(const char* service);

  void set_firmware_vendor(std::u16string vendor, uint32_t revision);

  // The handle database installed in this fake: a piece that puts a protocol on a handle of its
  // own installs with the firmware alone, as every other piece does.
  fake_handles& handle_database() const;
  void set_handle_database(fake_handles* handles) { handles_ = handles; }

  // Leak accounting: the pieces that hand out memory report what is still live when they go,
  // and the test fails. A test that leaves memory on purpose (handed to a kernel, installed as a
  // configuration table) declares everything live now with one call that says why.
  void keep_live(const std::string& why);
  // For those pieces, while they live: keep(piece, why) runs on keep_live.
  static void add_accounting(void* piece, void (*keep)(void* piece, const std::string& why));
  static void remove_accounting(void* piece);

  // Called by ExitBootServices: from the first call on, every other boot service, protocol and
  // the console end the process; after a successful call GetMemoryMap and ExitBootServices do
  // too.
  void boot_services_ending(bool succeeded);
  // Ends the process for a service called after the end of boot services.
  [[noreturn]] static void called_after_exit(const char* service);

  // The fake whose tables are being called; every piece's entry points reach theirs through it.
  static fake_firmware& active();
  static fake_firmware* active_or_null();

 private:
  efi_boot_services front_boot_services_{};
  efi_runtime_services front_runtime_services_{};
  std::u16string vendor_;
  fake_handles* handles_ = nullptr;
  std::vector<const char*> calls_;
  size_t fail_at_ = 0;
  efi_status fail_status_ = EFI_SUCCESS;
  fake_firmware* previous_active_;
  void fill_front();
};

// The first statement of every protocol function of a piece: the call counts on the fake being
// called, traps after ExitBootServices, and answers failed (the injected status is named
// fake_status) when it is the call to fail.
#define FAKE_PROTOCOL_CALL(failed)                                                                  \
  if (efi_status fake_status = fake_firmware::active().enter(__func__); fake_status != EFI_SUCCESS) \
    return failed;                                                                                  \
  else                                                                                              \
    static_cast<void>(fake_status)
