/*
 * Stands in for the firmware's system table and routes service calls through a front. Pieces fill
 * boot_services and runtime_services, while the program under test sees only the front tables,
 * whose entries record the call, answer an injected failure or stop the process once boot services
 * have ended, and then forward to the piece's function. Services carry no context argument, so
 * everything goes through the one active fake. Its boot_services_state decides which boot services
 * may still be called.
 */
#include "test/fake-firmware/firmware.h"

#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

// The newest live fake. Each fake remembers the one before it, so nested fakes must be destroyed
// in reverse order of construction.
fake_firmware* active_firmware = nullptr;

// clang-format off
#define FAKE_BOOT_SERVICES(X) \
  X(RaiseTPL) \
  X(RestoreTPL) \
  X(AllocatePages) \
  X(FreePages) \
  X(GetMemoryMap) \
  X(AllocatePool) \
  X(FreePool) \
  X(CreateEvent) \
  X(SetTimer) \
  X(WaitForEvent) \
  X(SignalEvent) \
  X(CloseEvent) \
  X(CheckEvent) \
  X(InstallProtocolInterface) \
  X(ReinstallProtocolInterface) \
  X(UninstallProtocolInterface) \
  X(HandleProtocol) \
  X(RegisterProtocolNotify) \
  X(LocateHandle) \
  X(LocateDevicePath) \
  X(InstallConfigurationTable) \
  X(LoadImage) \
  X(StartImage) \
  X(Exit) \
  X(UnloadImage) \
  X(ExitBootServices) \
  X(GetNextMonotonicCount) \
  X(Stall) \
  X(SetWatchdogTimer) \
  X(ConnectController) \
  X(DisconnectController) \
  X(OpenProtocol) \
  X(CloseProtocol) \
  X(OpenProtocolInformation) \
  X(ProtocolsPerHandle) \
  X(LocateHandleBuffer) \
  X(LocateProtocol) \
  X(CalculateCrc32) \
  X(CopyMem) \
  X(SetMem) \
  X(CreateEventEx)
// clang-format on

// clang-format off
#define FAKE_RUNTIME_SERVICES(X) \
  X(GetTime) \
  X(SetTime) \
  X(GetWakeupTime) \
  X(SetWakeupTime) \
  X(SetVirtualAddressMap) \
  X(ConvertPointer) \
  X(GetVariable) \
  X(GetNextVariableName) \
  X(SetVariable) \
  X(GetNextHighMonotonicCount) \
  X(ResetSystem) \
  X(UpdateCapsule) \
  X(QueryCapsuleCapabilities) \
  X(QueryVariableInfo)
// clang-format on

// A name as a type, so that each front entry is a function of its own that knows its service.
template <size_t N>
struct service_name {
  // N includes the terminating null, so the text can be printed as a C string. It has to be public
  // for the type to serve as a template parameter.
  char text[N];
  // Not explicit, so that a string literal can be written directly as a template argument.
  constexpr service_name(const char (&s)[N]) {
    for (size_t i = 0; i < N; i++)
      text[i] = s[i];
  }
};

// The front entry of one member: counts, answers an injected failure, traps after the end of
// boot services (runtime services live on), then calls the member the pieces filled.
template <typename Table, auto Member, service_name Name, bool Runtime,
          typename F = std::remove_cvref_t<decltype(std::declval<Table&>().*Member)>>
struct front_entry;

// Splits the member's pointer type into result and arguments, giving `call` exactly the signature
// and calling convention of the service it fronts.
template <typename Table, auto Member, service_name Name, bool Runtime, typename R, typename... A>
struct front_entry<Table, Member, Name, Runtime, R(EFIAPI*)(A...)> {
  static R EFIAPI call(A... args) {
    fake_firmware& fw = fake_firmware::active();
    // After a failed ExitBootServices a caller may need a fresh memory map to try again, so these
    // two must keep working.
    constexpr bool allowed_after_failed_exit =
        std::string_view(Name.text) == "GetMemoryMap" || std::string_view(Name.text) == "ExitBootServices";
    if (Runtime) {
      // Runtime services outlive the end of boot services: they count and fail, never trap.
      efi_status s = fw.count(Name.text);
      // A service that returns something other than a status cannot report an injected failure:
      // the call is counted and goes ahead.
      if constexpr (std::is_same_v<R, efi_status>)
        if (s != EFI_SUCCESS)
          return s;
    } else {
      efi_status s = fw.enter(Name.text, allowed_after_failed_exit);
      if constexpr (std::is_same_v<R, efi_status>)
        if (s != EFI_SUCCESS)
          return s;
    }
    // The tables the pieces filled, not the front ones, which would lead back to this entry. The
    // lambda lets `if constexpr` pick between two unrelated table types.
    Table& table = [&]() -> Table& {
      if constexpr (Runtime)
        return fw.runtime_services;
      else
        return fw.boot_services;
    }();
    // Read at call time, so a piece installed after the constructor ran is still found.
    auto member = table.*Member;
    if (!member) {
      std::fprintf(stderr, "fake firmware: %s called, but no piece provides it\n", Name.text);
      std::abort();
    }
    return member(args...);
  }
};

// The two variadic services take protocol and interface pairs up to a null protocol: the front
// passes on what it read, padded with nulls.
constexpr size_t MAX_PROTOCOL_PAIRS = 16;

// Spreads the array into separate arguments, since a variadic call cannot take a list of run-time
// length. The receiver stops at the first null protocol.
template <typename Member, typename Handle, size_t... I>
efi_status forward_pairs(Member member, Handle handle, const std::array<void*, sizeof...(I)>& args,
                         std::index_sequence<I...>) {
  return member(handle, args[I]...);
}

template <typename Handle, auto Member, service_name Name>
efi_status EFIAPI front_multiple(Handle handle, ...) {
  fake_firmware& fw = fake_firmware::active();
  // 33 slots, all null at first: 16 pairs and a final null, so what is passed on always has a
  // terminator.
  std::array<void*, 2 * MAX_PROTOCOL_PAIRS + 1> args{};
  // EFIAPI functions use the Microsoft calling convention, whose variadic arguments need these
  // builtins rather than the ordinary va_list.
  __builtin_ms_va_list list;
  __builtin_ms_va_start(list, handle);
  for (size_t i = 0; i < MAX_PROTOCOL_PAIRS; i++) {
    args[2 * i] = __builtin_va_arg(list, void*);
    // Stops at the terminator, as nothing after it was passed. Two pairs fill slots 0 to 3 and
    // slot 4 takes the null.
    if (!args[2 * i])
      break;
    args[2 * i + 1] = __builtin_va_arg(list, void*);
  }
  __builtin_ms_va_end(list);
  // Slot 30 holds the sixteenth protocol. If it is set, no terminator was seen within the limit,
  // so at most 15 pairs are accepted.
  if (args[2 * MAX_PROTOCOL_PAIRS - 2]) {
    std::fprintf(stderr, "fake firmware: %s with more than %zu protocols\n", Name.text, MAX_PROTOCOL_PAIRS - 1);
    std::abort();
  }
  efi_status s = fw.enter(Name.text);
  if (s != EFI_SUCCESS)
    return s;
  auto member = fw.boot_services.*Member;
  if (!member) {
    std::fprintf(stderr, "fake firmware: %s called, but no piece provides it\n", Name.text);
    std::abort();
  }
  return forward_pairs(member, handle, args, std::make_index_sequence<2 * MAX_PROTOCOL_PAIRS + 1>());
}

// Ends the whole process with a code of its own instead of returning to the image. _exit runs no
// destructors or exit handlers, hence the explicit flush.
efi_status EFIAPI exit_image(efi_handle, efi_status status, size_t, char16_t*) {
  std::fprintf(stderr, "Exit: status=0x%" PRIx64 "\n", status);
  std::fflush(stderr);
  _exit(FAKE_IMAGE_EXIT);
}

// Without a memory map piece the end of boot services simply succeeds.
efi_status EFIAPI exit_boot_services(efi_handle, size_t) {
  fake_firmware::active().boot_services_ending(true);
  return EFI_SUCCESS;
}

efi_status EFIAPI console_trap(efi_simple_text_output_protocol*, char16_t*) {
  fake_firmware::called_after_exit("ConOut->OutputString");
}
// Shared by all fakes; boot_services_ending sets OutputString, and the other members stay null.
efi_simple_text_output_protocol trap_console{};

}  // namespace

fake_firmware::fake_firmware() : previous_active_(active_firmware) {
  system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // Major version in the upper 16 bits, minor in the lower: 2 and 70 give 0x00020046, UEFI 2.7.
  system_table.Hdr.Revision = (2 << 16) | 70;
  system_table.Hdr.HeaderSize = sizeof(efi_system_table);
  boot_services.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  boot_services.Hdr.HeaderSize = sizeof(efi_boot_services);
  boot_services.Exit = exit_image;
  boot_services.ExitBootServices = exit_boot_services;
  runtime_services.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  runtime_services.Hdr.HeaderSize = sizeof(efi_runtime_services);
  // Must follow the header assignments above, because it copies both headers into the front
  // tables.
  fill_front();
  system_table.BootServices = &front_boot_services_;
  system_table.RuntimeServices = &front_runtime_services_;
  set_firmware_vendor(u"Corvane Fake Firmware", 0x10000);
  active_firmware = this;
}

fake_firmware::~fake_firmware() {
  // Skipped when a newer fake is active, so that one is not displaced.
  if (active_firmware == this)
    active_firmware = previous_active_;
}

void fake_firmware::fill_front() {
  front_boot_services_.Hdr = boot_services.Hdr;
  front_runtime_services_.Hdr = runtime_services.Hdr;
// `#name` turns the member's name into the text that is counted and printed, so the two cannot
// drift apart.
#define FAKE_FRONT_BOOT(name) \
  front_boot_services_.name = front_entry<efi_boot_services, &efi_boot_services::name, #name, false>::call;
#define FAKE_FRONT_RUNTIME(name) \
  front_runtime_services_.name = front_entry<efi_runtime_services, &efi_runtime_services::name, #name, true>::call;
  FAKE_BOOT_SERVICES(FAKE_FRONT_BOOT)
  FAKE_RUNTIME_SERVICES(FAKE_FRONT_RUNTIME)
#undef FAKE_FRONT_BOOT
#undef FAKE_FRONT_RUNTIME
  front_boot_services_.InstallMultipleProtocolInterfaces =
      front_multiple<efi_handle*, &efi_boot_services::InstallMultipleProtocolInterfaces,
                     "InstallMultipleProtocolInterfaces">;
  // Takes the handle itself, where installing takes a pointer to one, because installing may
  // create the handle.
  front_boot_services_.UninstallMultipleProtocolInterfaces =
      front_multiple<efi_handle, &efi_boot_services::UninstallMultipleProtocolInterfaces,
                     "UninstallMultipleProtocolInterfaces">;
}

fake_firmware& fake_firmware::active() {
  if (!active_firmware) {
    std::fprintf(stderr, "firmware service called without a fake firmware\n");
    std::abort();
  }
  return *active_firmware;
}

// For callers that can do without a fake; active() aborts instead.
fake_firmware* fake_firmware::active_or_null() {
  return active_firmware;
}

efi_status fake_firmware::enter(const char* service, bool allowed_after_failed_exit) {
  // State 0 lets every service through, 1 (a failed exit) only the allowed ones, and 2 (a
  // successful exit) none. A trapped call is never counted.
  if (boot_services_state == 2 || (boot_services_state == 1 && !allowed_after_failed_exit))
    called_after_exit(service);
  return count(service);
}

efi_status fake_firmware::count(const char* service) {
  calls_.push_back(service);
  // Calls are numbered from 1 across boot and runtime services together: with fail_at_ at 3 only
  // the third fails and the fourth succeeds. Zero turns this off.
  if (fail_at_ != 0 && calls_.size() == fail_at_)
    return fail_status_;
  return EFI_SUCCESS;
}

fake_handles& fake_firmware::handle_database() const {
  if (!handles_) {
    std::fprintf(stderr, "fake firmware: a protocol piece installed before any handle database\n");
    std::abort();
  }
  return *handles_;
}

void fake_firmware::set_firmware_vendor(std::u16string vendor, uint32_t revision) {
  vendor_ = std::move(vendor);
  // The table holds a bare pointer into vendor_, so it must be set again whenever the string is
  // replaced.
  system_table.FirmwareVendor = vendor_.data();
  system_table.FirmwareRevision = revision;
}

namespace {

// The pieces that account for memory. Like the tables' entries, they serve one fake at a time.
struct accounting {
  void* piece;
  void (*keep)(void* piece, const std::string& why);
};
std::vector<accounting>& accounting_pieces() {
  // Created on first use, so it is ready whichever file's static objects start first.
  static std::vector<accounting> pieces;
  return pieces;
}

}  // namespace

void fake_firmware::keep_live(const std::string& why) {
  for (const accounting& a : accounting_pieces())
    a.keep(a.piece, why);
}

void fake_firmware::add_accounting(void* piece, void (*keep)(void* piece, const std::string& why)) {
  // Dropping an earlier entry first keeps one per piece, so its callback runs once however often
  // it registers.
  remove_accounting(piece);
  accounting_pieces().push_back({piece, keep});
}

void fake_firmware::remove_accounting(void* piece) {
  // Does nothing when the piece is not registered.
  std::erase_if(accounting_pieces(), [&](const accounting& a) { return a.piece == piece; });
}

void fake_firmware::boot_services_ending(bool succeeded) {
  // A failed attempt can be followed by a successful one, moving from 1 to 2. The console is
  // replaced in both cases, so output traps even after a failed exit.
  boot_services_state = succeeded ? 2 : 1;
  trap_console.OutputString = console_trap;
  system_table.ConOut = &trap_console;
  system_table.StdErr = &trap_console;
}

void fake_firmware::called_after_exit(const char* service) {
  std::fprintf(stderr, "firmware called after ExitBootServices: %s\n", service);
  std::fflush(stderr);
  // Leaves at once with a distinct exit code, by which a parent process can recognise this case;
  // the caller never regains control.
  _exit(FAKE_FIRMWARE_AFTER_EXIT);
}
