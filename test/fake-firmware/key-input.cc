/*
 * Simulates keyboard input and timers on a virtual clock, so a wait takes no real time. The
 * console and boot services are pointed at static callbacks, which find the active fake through a
 * file-wide pointer. A caller creates a timer, arms it, waits on it together with the key event,
 * then reads the key or handles the timeout. Of these callbacks, only the wait moves the clock.
 */
#include "test/fake-firmware/key-input.h"

#include <cstdio>
#include <cstdlib>

namespace {
fake_key_input* active = nullptr;
}

// A friend of fake_key_input, which lets static functions with the EFI signatures reach its
// private events and clock.
struct fake_key_input_access {
  static fake_key_input& self() { return *active; }
  static std::list<fake_key_input::event>& events() { return active->events_; }
  static fake_stall& clock() { return active->clock_; }
  static efi_event wait_for_key() { return &active->wait_for_key_; }

  // An event handle is the address of its list element, and std::list keeps that address valid
  // while other events come and go. Comparing addresses means an unknown handle is never
  // dereferenced.
  static fake_key_input::event* find(efi_event e) {
    for (auto& ev : events())
      if (&ev == e)
        return &ev;
    return nullptr;
  }

  static efi_status EFIAPI read_key(efi_simple_text_input_protocol*, efi_input_key* key) {
    FAKE_PROTOCOL_CALL(fake_status);
    fake_key_input& k = self();
    if (k.read_status != EFI_SUCCESS)
      return k.read_status;
    if (!key)
      return EFI_INVALID_PARAMETER;
    if (k.keys.empty() || k.keys.front().at_usec > clock().now_usec)
      return EFI_NOT_READY;
    *key = k.keys.front().key;
    k.keys.erase(k.keys.begin());
    return EFI_SUCCESS;
  }

  static efi_status EFIAPI create_event(uint32_t type, efi_tpl, efi_event_notify notify, void*, efi_event* out) {
    // Only plain timers are modelled.
    if (!out || notify || type != EVT_TIMER)
      return EFI_INVALID_PARAMETER;
    events().push_back({type, false, 0});
    *out = &events().back();
    return EFI_SUCCESS;
  }

  static efi_status EFIAPI set_timer(efi_event e, efi_timer_delay kind, uint64_t trigger) {
    fake_key_input::event* ev = find(e);
    if (!ev || kind == TimerPeriodic)
      return EFI_INVALID_PARAMETER;
    // Cancelling a timer is logged here as well, not just arming one.
    self().timer_settings.push_back(trigger);
    // Cancelling disarms the timer, and the deadline is then ignored. For a relative trigger of
    // 15, the sum below adds (15 + 9) / 10 = 2 microseconds.
    ev->armed = kind == TimerRelative;
    // 100-ns units, rounded up to whole microseconds.
    ev->deadline_usec = clock().now_usec + (trigger + 9) / 10;
    return EFI_SUCCESS;
  }

  static efi_status EFIAPI wait_for_event(size_t count, efi_event* list, size_t* index) {
    if (count == 0 || !list || !index)
      return EFI_INVALID_PARAMETER;
    self().waits++;
    // Kept apart from first because time 0 is a valid firing time.
    bool found = false;
    uint64_t first = 0;
    size_t which = 0;
    for (size_t i = 0; i < count; i++) {
      uint64_t at = 0;
      if (list[i] == wait_for_key()) {
        if (self().keys.empty())
          continue;
        at = self().keys.front().at_usec;
      } else if (fake_key_input::event* ev = find(list[i])) {
        if (!ev->armed)
          continue;
        at = ev->deadline_usec;
      } else {
        return EFI_INVALID_PARAMETER;
      }
      if (at < clock().now_usec)
        at = clock().now_usec;
      // The strict comparison lets the lowest index win a tie: overdue events are lifted to the
      // current time, so two of them at indexes 0 and 1 report 0.
      if (!found || at < first) {
        found = true;
        first = at;
        which = i;
      }
    }
    // The clock stands still during a wait, so one with no key queued and no timer armed could
    // never end.
    if (!found) {
      std::fprintf(stderr, "fake WaitForEvent: nothing would ever fire\n");
      std::abort();
    }
    // The wait consumes nothing: a key stays queued until read_key takes it.
    clock().now_usec = first;
    *index = which;
    return EFI_SUCCESS;
  }

  // The WaitForKey event is not in the list, so closing it is refused.
  static efi_status EFIAPI close_event(efi_event e) {
    for (auto it = events().begin(); it != events().end(); ++it)
      if (&*it == e) {
        events().erase(it);
        return EFI_SUCCESS;
      }
    return EFI_INVALID_PARAMETER;
  }
};

fake_key_input::fake_key_input(fake_firmware& fw, fake_stall& clock) : fw_(fw), clock_(clock) {
  static_assert(offsetof(fake_key_input, proto) == 0);
  active = this;
  proto.ReadKeyStroke = fake_key_input_access::read_key;
  proto.WaitForKey = &wait_for_key_;
  fw.system_table.ConIn = &proto;
  fw.boot_services.CreateEvent = fake_key_input_access::create_event;
  fw.boot_services.SetTimer = fake_key_input_access::set_timer;
  fw.boot_services.WaitForEvent = fake_key_input_access::wait_for_event;
  fw.boot_services.CloseEvent = fake_key_input_access::close_event;
}

fake_key_input::~fake_key_input() {
  // The two checks leave alone a ConIn or active pointer that something newer has since taken
  // over.
  if (fw_.system_table.ConIn == &proto)
    fw_.system_table.ConIn = nullptr;
  if (active == this)
    active = nullptr;
}
