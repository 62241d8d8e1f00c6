// The ".hwids" table and the ".efifw" blob header. Every offset and length from them is taken
// as a 64-bit quantity and checked against what the span holds before anything is read there.

#include "src/boot/hwids.h"

namespace {

// Little-endian at any alignment; the caller has checked that the four bytes lie inside.
uint32_t load_le32(std::span<const uint8_t> bytes, size_t offset) {
  const uint8_t* p = bytes.data() + offset;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Where the NUL is at or after offset inside bytes, or bytes.size() when there is none.
size_t nul_at_or_after(std::span<const uint8_t> bytes, size_t offset) {
  for (size_t i = offset; i < bytes.size(); i++)
    if (bytes[i] == 0)
      return i;
  return bytes.size();
}

bool hwids_offset_valid(std::span<const uint8_t> section, uint32_t offset) {
  if (offset >= section.size())
    return false;
  return offset == 0 || nul_at_or_after(section, offset) < section.size();
}

}  // namespace

efi_status hwids_validate(std::span<const uint8_t> section, size_t* out_n_entries) {
  size_t n = 0;
  // The end of entry k must lie before the section's end, not at it: an entry that ends exactly
  // there is not part of the table.
  for (size_t end = sizeof(hwids_entry); end < section.size(); end += sizeof(hwids_entry), n++) {
    const size_t at = end - sizeof(hwids_entry);
    const uint32_t descriptor = load_le32(section, at + offsetof(hwids_entry, descriptor));
    if (descriptor == 0)
      break;
    const uint32_t type = hwids_entry_type(descriptor);
    if (type != HWIDS_ENTRY_DEVICETREE && type != HWIDS_ENTRY_FIRMWARE)
      return EFI_UNSUPPORTED;
    if (!hwids_offset_valid(section, load_le32(section, at + offsetof(hwids_entry, name_offset))) ||
        !hwids_offset_valid(section, load_le32(section, at + offsetof(hwids_entry, compatible_offset))))
      return EFI_INVALID_PARAMETER;
  }
  if (n == 0)
    return EFI_NOT_FOUND;
  *out_n_entries = n;
  return EFI_SUCCESS;
}

std::string_view hwids_text_at(std::span<const uint8_t> section, uint32_t offset) {
  if (offset == 0 || offset >= section.size())
    return {};
  const size_t end = nul_at_or_after(section, offset);
  return {reinterpret_cast<const char*>(section.data()) + offset, end - offset};
}

efi_status efifw_blob_validate(std::span<const uint8_t> blob, std::string_view* out_fwid) {
  if (reinterpret_cast<uintptr_t>(blob.data()) % 8 != 0 || blob.size() < sizeof(efifw_blob_header))
    return EFI_INVALID_PARAMETER;
  const uint32_t magic = load_le32(blob, offsetof(efifw_blob_header, magic));
  const uint32_t header_length = load_le32(blob, offsetof(efifw_blob_header, header_length));
  const uint32_t fwid_length = load_le32(blob, offsetof(efifw_blob_header, fwid_length));
  const uint32_t payload_length = load_le32(blob, offsetof(efifw_blob_header, payload_length));
  if (magic != EFIFW_BLOB_MAGIC || header_length < sizeof(efifw_blob_header) || fwid_length == 0)
    return EFI_INVALID_PARAMETER;
  // Three 32-bit terms cannot wrap a 64-bit sum.
  const uint64_t total = uint64_t{header_length} + fwid_length + payload_length;
  if (total > blob.size())
    return EFI_INVALID_PARAMETER;
  // The id's one NUL is its last byte: a NUL earlier, or none, makes the blob bad.
  const std::span<const uint8_t> fwid = blob.subspan(header_length, fwid_length);
  if (nul_at_or_after(fwid, 0) != fwid_length - 1)
    return EFI_INVALID_PARAMETER;
  *out_fwid = {reinterpret_cast<const char*>(fwid.data()), fwid_length - 1};
  return EFI_SUCCESS;
}
