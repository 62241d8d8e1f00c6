#pragma once
// The console's keyboard and timer events on the stall's virtual clock: ConIn with keys that
// arrive at set times, CreateEvent, SetTimer, WaitForEvent and CloseEvent. WaitForEvent moves
// the clock to the first event that fires: a key's arrival (the WaitForKey event) or a timer's
// deadline.

#include <cstdint>
#include <list>
#include <vector>

#include "platform/efi/protocol/simple-text-input.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/stall.h"

struct fake_key_input {
  struct timed_key {
    uint64_t at_usec;  // virtual time of its arrival
    efi_input_key key;
  };
  efi_simple_text_input_protocol proto{};  // first: the protocol pointer is the wrapper's address
  std::vector<timed_key> keys;             // in arrival order; ReadKeyStroke takes them
  // ReadKeyStroke answers this instead when it is not EFI_SUCCESS.
  efi_status read_status = EFI_SUCCESS;
  // The timers the code under test set: relative trigger times in 100-ns units.
  std::vector<uint64_t> timer_settings;
  size_t waits = 0;

  // Installs as ConIn with the event services; the clock is the stall's.
  fake_key_input(fake_firmware& fw, fake_stall& clock);
  fake_key_input(const fake_key_input&) = delete;
  fake_key_input& operator=(const fake_key_input&) = delete;
  ~fake_key_input();

  // Events created and not closed (the WaitForKey event is the firmware's and not counted).
  size_t live_events() const { return events_.size(); }

  struct event {
    uint32_t type;
    bool armed;
    uint64_t deadline_usec;
  };

 private:
  friend struct fake_key_input_access;
  fake_firmware& fw_;
  fake_stall& clock_;
  std::list<event> events_;
  uint8_t wait_for_key_ = 0;  // its address is the WaitForKey event
};
