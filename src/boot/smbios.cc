// SMBIOS access over the firmware's structure table, with bounded reads throughout.

#include "src/boot/smbios.h"

#include "src/boot/confidential-vm.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"

namespace {

// A table at address 0, or one whose end would wrap, cannot be read: its entry point is treated
// as absent rather than followed.
std::optional<std::span<const uint8_t>> table_at(uint64_t address, uint64_t size) {
  uint64_t end = 0;
  if (address == 0 || __builtin_add_overflow(address, size, &end))
    return std::nullopt;
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address)),
                                  static_cast<size_t>(size));
}

std::optional<std::span<const uint8_t>> table_from_smbios3() {
  const void* table = find_configuration_table(SMBIOS3_TABLE_GUID);
  if (!table)
    return std::nullopt;
  smbios3_entry_point ep;
  __builtin_memcpy(&ep, table, sizeof(ep));
  if (__builtin_memcmp(ep.anchor, "_SM3_", 5) != 0 || ep.length > SMBIOS3_ENTRY_POINT_MAX_LENGTH)
    return std::nullopt;
  return table_at(ep.table_address, ep.table_max_size);
}

std::optional<std::span<const uint8_t>> table_from_smbios() {
  const void* table = find_configuration_table(SMBIOS_TABLE_GUID);
  if (!table)
    return std::nullopt;
  smbios_entry_point ep;
  __builtin_memcpy(&ep, table, sizeof(ep));
  if (__builtin_memcmp(ep.anchor, "_SM_", 4) != 0 || ep.length > SMBIOS_ENTRY_POINT_MAX_LENGTH)
    return std::nullopt;
  return table_at(ep.table_address, ep.table_length);
}

// The length of the string at `pos`, when its NUL lies inside `bytes`.
std::optional<size_t> string_length_at(std::span<const uint8_t> bytes, size_t pos) {
  for (size_t i = pos; i < bytes.size(); i++)
    if (bytes[i] == 0)
      return i - pos;
  return std::nullopt;
}

const char* text_at(std::span<const uint8_t> bytes, size_t pos) {
  return reinterpret_cast<const char*>(bytes.data() + pos);
}

uint8_t structure_length(std::span<const uint8_t> structure) {
  return structure[1];
}

}  // namespace

std::span<const uint8_t> smbios_locate_table() {
  if (auto table = table_from_smbios3())
    return *table;
  if (auto table = table_from_smbios())
    return *table;
  return {};
}

std::optional<std::span<const uint8_t>> smbios_next_structure(std::span<const uint8_t> structure) {
  if (structure.size() < sizeof(smbios_header) || structure.size() < structure_length(structure))
    return std::nullopt;
  // The string set ends at the first two NULs in a row after the formatted area; an empty first
  // string is not the end unless a second NUL follows it at once.
  for (size_t i = structure_length(structure); i + 1 < structure.size(); i++)
    if (structure[i] == 0 && structure[i + 1] == 0)
      return structure.subspan(i + 2);
  return std::nullopt;
}

std::span<const uint8_t> smbios_find_by_type(uint8_t type, size_t min_length) {
  std::span<const uint8_t> rest = smbios_locate_table();
  while (rest.size() >= sizeof(smbios_header)) {
    if (rest[0] == SMBIOS_TYPE_END_OF_TABLE || structure_length(rest) > rest.size())
      return {};
    if (rest[0] == type)
      return structure_length(rest) >= min_length ? rest : std::span<const uint8_t>{};
    std::optional<std::span<const uint8_t>> next = smbios_next_structure(rest);
    if (!next || next->size() < sizeof(smbios_header))
      return {};
    rest = *next;
  }
  return {};
}

const char* smbios_get_string(std::span<const uint8_t> structure, size_t n) {
  stub_assert_text(structure.size() >= sizeof(smbios_header) && structure.size() >= structure_length(structure),
                   "left >= header->length");
  if (n == 0)
    return nullptr;
  size_t pos = structure_length(structure);
  for (size_t i = 1;; i++) {
    std::optional<size_t> length = string_length_at(structure, pos);
    if (!length || *length == 0)
      return nullptr;
    if (i == n)
      return text_at(structure, pos);
    pos += *length + 1;
  }
}

const char* smbios_find_oem_string(const char* prefix) {
  std::span<const uint8_t> structure = smbios_find_by_type(SMBIOS_TYPE_OEM_STRINGS, SMBIOS_TYPE11_MIN_LENGTH);
  if (structure.empty())
    return nullptr;
  stub_assert_text(structure.size() >= structure_length(structure), "left >= type11->header.length");

  size_t prefix_length = strlen8(prefix);
  // The strings follow the formatted area, however long the firmware made it.
  size_t pos = structure_length(structure);
  for (;;) {
    std::optional<size_t> length = string_length_at(structure, pos);
    if (!length || *length == 0)
      return nullptr;
    // The string's own length bounds the compare: a short string near the table's end must not
    // be read past its NUL.
    if (*length >= prefix_length && __builtin_memcmp(text_at(structure, pos), prefix, prefix_length) == 0)
      return text_at(structure, pos + prefix_length);
    pos += *length + 1;
  }
}

pool_ptr<char16_t> chid_smbios_string(const char* text) {
  if (!text) {
    pool_ptr<char16_t> empty{xnew_array<char16_t>(1)};
    empty.get()[0] = 0;
    return empty;
  }
  while (*text == ' ')
    text++;
  while (*text == '0')
    text++;
  size_t length = strlen8(text);
  while (length > 0 && text[length - 1] == ' ')
    length--;
  return pool_ptr<char16_t>{xstrn8_to_16(text, length)};
}

void log_set_max_level_from_smbios() {
  // The host controls SMBIOS, and the log level is not its to choose in a confidential VM.
  if (confidential_vm_detected())
    return;
  const char* value = smbios_find_oem_string(SMBIOS_LOG_LEVEL_PREFIX);
  if (!value)
    return;
  for (size_t level = 0; level < sizeof(LOG_LEVELS) / sizeof(LOG_LEVELS[0]); level++)
    if (compare_str8(value, LOG_LEVELS[level].name, SIZE_MAX) == 0) {
      max_log_level = static_cast<int>(level);
      return;
    }
  log_warning(EFI_INVALID_PARAMETER, "Failed to parse log level '%s', ignoring.", value);
}
