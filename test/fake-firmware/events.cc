#include "test/fake-firmware/events.h"

#include "platform/efi/boot-services.h"
#include "test/fake-firmware/handles.h"

namespace {

fake_events* active = nullptr;

fake_events::event* event_of(efi_event e) {
  for (auto& ev : active->events)
    if (&ev == e && !ev.closed)
      return &ev;
  return nullptr;
}

bool event_ready(fake_events::event& ev) {
  if (ev.keyboard)
    return ev.keyboard->ready();
  if (ev.armed && ev.trigger_at <= active->now) {
    ev.armed = false;
    ev.signalled = true;
  }
  return ev.signalled;
}

// The next moment something changes: an armed timer fires or a key arrives.
bool next_change(uint64_t* out) {
  bool found = false;
  uint64_t next = UINT64_MAX;
  for (auto& ev : active->events) {
    if (ev.closed)
      continue;
    if (ev.armed && ev.trigger_at < next) {
      next = ev.trigger_at;
      found = true;
    }
    if (ev.keyboard)
      for (auto& [at, key] : ev.keyboard->keys)
        if (at > active->now && at < next) {
          next = at;
          found = true;
        }
  }
  *out = next;
  return found;
}

efi_status EFIAPI fake_create_event(uint32_t type, efi_tpl, efi_event_notify, void*, efi_event* out) {
  if (!out)
    return EFI_INVALID_PARAMETER;
  auto& ev = active->events.emplace_back();
  ev.type = type;
  *out = &ev;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_set_timer(efi_event e, efi_timer_delay type, uint64_t trigger) {
  fake_events::event* ev = event_of(e);
  if (!ev || !(ev->type & EVT_TIMER))
    return EFI_INVALID_PARAMETER;
  ev->armed = type != TimerCancel;
  ev->trigger_at = active->now + trigger;
  ev->signalled = false;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_wait_for_event(size_t n, efi_event* list, size_t* index) {
  active->waits++;
  if (n == 0 || !list || !index)
    return EFI_INVALID_PARAMETER;
  for (;;) {
    for (size_t i = 0; i < n; i++) {
      fake_events::event* ev = event_of(list[i]);
      if (!ev || (ev->type & EVT_NOTIFY_SIGNAL))
        return EFI_INVALID_PARAMETER;
      if (event_ready(*ev)) {
        ev->signalled = false;
        *index = i;
        return EFI_SUCCESS;
      }
    }
    uint64_t next = 0;
    if (!next_change(&next))
      return EFI_UNSUPPORTED;  // nothing would ever wake the caller
    active->now = next;
  }
}

efi_status EFIAPI fake_check_event(efi_event e) {
  fake_events::event* ev = event_of(e);
  if (!ev || (ev->type & EVT_NOTIFY_SIGNAL))
    return EFI_INVALID_PARAMETER;
  if (event_ready(*ev)) {
    ev->signalled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

efi_status EFIAPI fake_close_event(efi_event e) {
  fake_events::event* ev = event_of(e);
  if (!ev)
    return EFI_INVALID_PARAMETER;
  ev->closed = true;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_set_watchdog_timer(size_t timeout, uint64_t code, size_t, char16_t*) {
  active->watchdogs.push_back({timeout, code});
  return EFI_SUCCESS;
}

fake_keyboard* keyboard_of_ex(efi_simple_text_input_ex_protocol* self) {
  return reinterpret_cast<fake_keyboard*>(self);
}

fake_keyboard* keyboard_of_simple(efi_simple_text_input_protocol* self) {
  return reinterpret_cast<fake_keyboard*>(reinterpret_cast<uint8_t*>(self) - offsetof(fake_keyboard, simple));
}

efi_status take_key(fake_keyboard* k, efi_key_data* out) {
  if (!k->ready())
    return EFI_NOT_READY;
  *out = k->keys.front().second;
  k->keys.pop_front();
  k->reads++;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_read_key_ex(efi_simple_text_input_ex_protocol* self, efi_key_data* key) {
  FAKE_PROTOCOL_CALL(fake_status);
  if (!key)
    return EFI_INVALID_PARAMETER;
  return take_key(keyboard_of_ex(self), key);
}

efi_status EFIAPI fake_read_key(efi_simple_text_input_protocol* self, efi_input_key* key) {
  FAKE_PROTOCOL_CALL(fake_status);
  if (!key)
    return EFI_INVALID_PARAMETER;
  efi_key_data data{};
  efi_status s = take_key(keyboard_of_simple(self), &data);
  if (s == EFI_SUCCESS)
    *key = data.Key;
  return s;
}

}  // namespace

fake_events::~fake_events() {
  if (active == this)
    active = nullptr;
}

void fake_events::install(fake_firmware& fw) {
  active = this;
  fw.boot_services.CreateEvent = fake_create_event;
  fw.boot_services.SetTimer = fake_set_timer;
  fw.boot_services.WaitForEvent = fake_wait_for_event;
  fw.boot_services.CheckEvent = fake_check_event;
  fw.boot_services.CloseEvent = fake_close_event;
  fw.boot_services.SetWatchdogTimer = fake_set_watchdog_timer;
}

efi_event fake_events::firmware_event(uint32_t type, fake_keyboard* keyboard) {
  auto& ev = events.emplace_back();
  ev.type = type;
  ev.keyboard = keyboard;
  return &ev;
}

size_t fake_events::live() const {
  size_t n = 0;
  for (const auto& ev : events)
    if (!ev.closed && !ev.keyboard)
      n++;
  return n;
}

bool fake_keyboard::ready() const {
  return !keys.empty() && keys.front().first <= events->now;
}

void fake_keyboard::install(fake_firmware& fw, fake_events& ev, bool console_in, bool broken_wait) {
  events = &ev;
  ex.ReadKeyStrokeEx = fake_read_key_ex;
  ex.WaitForKeyEx = ev.firmware_event(broken_wait ? EVT_NOTIFY_SIGNAL : EVT_NOTIFY_WAIT, this);
  simple.ReadKeyStroke = fake_read_key;
  simple.WaitForKey = ev.firmware_event(EVT_NOTIFY_WAIT, this);
  handle = fw.handle_database().add(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &ex);
  if (console_in) {
    fw.system_table.ConIn = &simple;
    fw.system_table.ConsoleInHandle = handle;
  }
}
