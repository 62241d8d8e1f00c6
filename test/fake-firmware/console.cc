#include "test/fake-firmware/console.h"

#include <cstdio>

namespace {

fake_console* console_of(efi_simple_text_output_protocol* self) {
  return reinterpret_cast<fake_console*>(self);
}

efi_status EFIAPI console_output_string(efi_simple_text_output_protocol* self, char16_t* string) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_console* c = console_of(self);
  std::u16string text(string);
  c->calls.push_back(output_call(text));
  c->outputs.push_back(text);
  for (char16_t u : text) {
    if (u == u'\r')
      c->mode.CursorColumn = 0;
    else if (u == u'\n')
      c->mode.CursorRow++;
    else if (u == u'\b')
      c->mode.CursorColumn = c->mode.CursorColumn > 0 ? c->mode.CursorColumn - 1 : 0;
    else
      c->mode.CursorColumn++;
  }
  if (c->mirror_to_stderr && c->mirror_utf8) {
    std::string utf8 = utf16_to_utf8(text);
    std::fputs(utf8.c_str(), stderr);
  } else if (c->mirror_to_stderr) {
    for (char16_t u : text)
      std::fputc(u < 0x80 ? static_cast<char>(u) : '?', stderr);
  }
  return EFI_SUCCESS;
}

efi_status EFIAPI console_set_attribute(efi_simple_text_output_protocol* self, size_t attribute) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_console* c = console_of(self);
  c->calls.push_back(attribute_call(attribute));
  c->mode.Attribute = static_cast<int32_t>(attribute);
  return EFI_SUCCESS;
}

efi_status EFIAPI console_enable_cursor(efi_simple_text_output_protocol* self, bool visible) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_console* c = console_of(self);
  c->enable_cursor_calls.push_back(visible);
  c->mode.CursorVisible = visible;
  return EFI_SUCCESS;
}

}  // namespace

fake_console::fake_console() {
  static_assert(offsetof(fake_console, proto) == 0);
  proto.OutputString = console_output_string;
  proto.SetAttribute = console_set_attribute;
  proto.EnableCursor = console_enable_cursor;
  proto.Mode = &mode;
  mode.MaxMode = 1;
  mode.Attribute = 0x07;
}

void fake_console::install(fake_firmware& fw) {
  fw.system_table.ConOut = &proto;
}

efi_handle fake_console::add_to(fake_handles& handles, std::vector<uint8_t> path) {
  efi_handle handle = this;
  handles.add(handle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &proto);
  if (!path.empty())
    handles.add_device_path(handle, std::move(path));
  return handle;
}

std::string fake_console::text() const {
  std::u16string all;
  for (const auto& call : calls)
    if (call.kind == console_call::output_string)
      all += call.text;
  return utf16_to_utf8(all);
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  for (char16_t u : s) {
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xc0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3f));
    } else {
      out += static_cast<char>(0xe0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (u & 0x3f));
    }
  }
  return out;
}

void PrintTo(const console_call& call, std::ostream* os) {
  if (call.kind == console_call::output_string)
    *os << "OutputString(\"" << utf16_to_utf8(call.text) << "\")";
  else
    *os << "SetAttribute(" << call.attribute << ")";
}
