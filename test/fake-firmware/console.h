#pragma once
// A text console that records every call and models the attribute and cursor column the way
// the firmware's mode record shows them. Text is mirrored to stderr, so death tests can match it.

#include <ostream>
#include <string>
#include <vector>

#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/handles.h"

struct console_call {
  enum kind_t { output_string, set_attribute } kind;
  std::u16string text;  // output_string
  size_t attribute;     // set_attribute

  bool operator==(const console_call&) const = default;
};

inline console_call output_call(std::u16string text) {
  return {console_call::output_string, std::move(text), 0};
}
inline console_call attribute_call(size_t attribute) {
  return {console_call::set_attribute, {}, attribute};
}

struct fake_console {
  efi_simple_text_output_protocol proto{};  // first: the protocol pointer is the wrapper's address
  efi_simple_text_output_mode mode{};
  std::vector<console_call> calls;
  std::vector<std::u16string> outputs;    // the text of every OutputString call, in order
  std::vector<bool> enable_cursor_calls;  // EnableCursor's argument, per call
  bool mirror_to_stderr = true;
  // Mirrored as UTF-8; otherwise each unit as one byte, '?' above 0x7f.
  bool mirror_utf8 = true;

  fake_console();
  fake_console(const fake_console&) = delete;
  fake_console& operator=(const fake_console&) = delete;

  // Becomes ConOut of the system table.
  void install(fake_firmware& fw);

  // Puts the console on a handle of its own (its address) with the simple text output protocol
  // and, unless path is empty, a device path; returns the handle. Making it ConsoleOutHandle is
  // the test's choice: other consoles stand for further text outputs.
  efi_handle add_to(fake_handles& handles, std::vector<uint8_t> path = {});

  // Everything written, as UTF-8, with attributes left out.
  std::string text() const;
};

std::string utf16_to_utf8(std::u16string_view s);

// Readable test failures.
void PrintTo(const console_call& call, std::ostream* os);
