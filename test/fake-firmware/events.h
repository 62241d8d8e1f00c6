#pragma once
// Events on virtual time, and keyboards that signal them: CreateEvent, SetTimer (relative, in
// 100 ns units), WaitForEvent (which moves the clock to the next timer or key arrival),
// CheckEvent, CloseEvent and SetWatchdogTimer; and text inputs, simple and extended, whose keys
// arrive at set times.

#include <cstdint>
#include <deque>
#include <list>
#include <utility>
#include <vector>

#include "platform/efi/protocol/simple-text-input-ex.h"
#include "platform/efi/protocol/simple-text-input.h"
#include "test/fake-firmware/firmware.h"

struct fake_keyboard;

struct fake_events {
  struct event {
    uint32_t type = 0;
    bool armed = false;
    uint64_t trigger_at = 0;  // 100 ns units
    bool signalled = false;
    bool closed = false;
    fake_keyboard* keyboard = nullptr;  // the keyboard whose keys signal it
  };
  std::list<event> events;
  uint64_t now = 0;                                    // 100 ns units
  std::vector<std::pair<size_t, uint64_t>> watchdogs;  // timeout, code of every SetWatchdogTimer
  size_t waits = 0;

  fake_events() = default;
  fake_events(const fake_events&) = delete;
  fake_events& operator=(const fake_events&) = delete;
  ~fake_events();
  void install(fake_firmware& fw);
  // An event that belongs to the firmware (a keyboard's wait event): never closed by callers.
  efi_event firmware_event(uint32_t type, fake_keyboard* keyboard);
  // Events created by CreateEvent and not closed yet.
  size_t live() const;
};

struct fake_keyboard {
  efi_simple_text_input_ex_protocol ex{};  // first: the protocol pointer is the keyboard's address
  efi_simple_text_input_protocol simple{};
  fake_events* events = nullptr;
  std::deque<std::pair<uint64_t, efi_key_data>> keys;  // arrival time (100 ns units), key
  size_t reads = 0;

  // Installs both protocols on a handle of its own; with console_in it becomes ST->ConIn and
  // ST->ConsoleInHandle. broken_wait gives its extended wait event a kind CheckEvent refuses.
  void install(fake_firmware& fw, fake_events& events, bool console_in, bool broken_wait = false);
  void press(uint64_t at, char16_t c) { keys.push_back({at, efi_key_data{{0, c}, {}}}); }
  // A key has arrived by now and is not read yet.
  bool ready() const;
  efi_handle handle = nullptr;
};
