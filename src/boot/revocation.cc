// The addon file and both lists come from places the running OS or anyone with the ESP can write:
// each field is checked against the bytes present before it is used, in a form no sum can wrap,
// and read by copying, since nothing promises alignment.

#include "src/boot/revocation.h"

#include <span>

#include "platform/efi/image-security.h"
#include "platform/pe.h"
#include "src/boot/pe.h"
#include "src/boot/util.h"

namespace {

constexpr size_t PE_MAGIC_OFFSET = offsetof(pe_image_headers64, OptionalHeader.Magic);
constexpr size_t PE_SIZE_OF_HEADERS_OFFSET = offsetof(pe_image_headers64, OptionalHeader.SizeOfHeaders);
constexpr size_t PE_CHECKSUM_OFFSET = offsetof(pe_image_headers64, OptionalHeader.CheckSum);
constexpr size_t PE32_DATA_DIRECTORY_OFFSET =
    offsetof(pe_image_headers64, OptionalHeader) + offsetof(pe_optional_header32, DataDirectory);
constexpr size_t PE32PLUS_DATA_DIRECTORY_OFFSET = offsetof(pe_image_headers64, OptionalHeader.DataDirectory);
static_assert(PE_CHECKSUM_OFFSET == 88 && PE32_DATA_DIRECTORY_OFFSET == 120 && PE32PLUS_DATA_DIRECTORY_OFFSET == 136);

}  // namespace

int section_header_compare_raw_offset(const void* a, const void* b) {
  const uint32_t offset_a = read_at<uint32_t>(a, offsetof(pe_section_header, PointerToRawData));
  const uint32_t offset_b = read_at<uint32_t>(b, offsetof(pe_section_header, PointerToRawData));
  return offset_a < offset_b ? -1 : offset_a > offset_b ? 1 : 0;
}

efi_status pe_buffer_authenticode_sha256(const void* buffer, size_t size, uint8_t out_digest[SHA256_DIGEST_SIZE]) {
  stub_assert(buffer);
  stub_assert(out_digest);
  const auto* base = static_cast<const uint8_t*>(buffer);

  // The header walk checks "MZ", e_lfanew >= 64, the 264 bytes after it and verify_pe.
  const pe_section_header* section_table = nullptr;
  size_t n_sections = 0;
  if (pe_section_table_from_base(std::span(base, size), &section_table, &n_sections, nullptr) != EFI_SUCCESS)
    return EFI_LOAD_ERROR;

  const size_t e_lfanew = read_at<uint32_t>(base, offsetof(pe_dos_header, e_lfanew));
  const uint16_t magic = read_at<uint16_t>(base, e_lfanew + PE_MAGIC_OFFSET);
  const size_t directories =
      magic == PE_OPTIONAL_HEADER32_MAGIC ? PE32_DATA_DIRECTORY_OFFSET : PE32PLUS_DATA_DIRECTORY_OFFSET;
  // The certificate-table entry; within the 264 bytes the header walk made sure of.
  const size_t certificate_entry =
      e_lfanew + directories + IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(pe_data_directory_entry);
  const size_t size_of_headers = read_at<uint32_t>(base, e_lfanew + PE_SIZE_OF_HEADERS_OFFSET);
  if (size_of_headers > size || size_of_headers < certificate_entry + sizeof(pe_data_directory_entry))
    return log_debug(EFI_LOAD_ERROR, "PE SizeOfHeaders %zu does not cover the headers of a file of %zu bytes.",
                     size_of_headers, size);

  sha256_context ctx;
  sha256_init_context(&ctx);
  sha256_process_bytes(base, e_lfanew + PE_CHECKSUM_OFFSET, &ctx);
  const size_t after_checksum = e_lfanew + PE_CHECKSUM_OFFSET + sizeof(uint32_t);
  sha256_process_bytes(base + after_checksum, certificate_entry - after_checksum, &ctx);
  const size_t after_entry = certificate_entry + sizeof(pe_data_directory_entry);
  sha256_process_bytes(base + after_entry, size_of_headers - after_entry, &ctx);
  size_t hashed = size_of_headers;

  // Signing tools hash the section data in file order, whatever order the table lists it in.
  pool_ptr<void*> sorted;
  if (n_sections > 0) {
    sorted.reset(xnew_array<void*>(n_sections));
    for (size_t i = 0; i < n_sections; i++)
      sorted.get()[i] = const_cast<pe_section_header*>(section_table) + i;
    sort_pointer_array(sorted.get(), n_sections, section_header_compare_raw_offset);
  }
  for (size_t i = 0; i < n_sections; i++) {
    const void* header = sorted.get()[i];
    const size_t raw_size = read_at<uint32_t>(header, offsetof(pe_section_header, SizeOfRawData));
    if (raw_size == 0)
      continue;
    const size_t raw_offset = read_at<uint32_t>(header, offsetof(pe_section_header, PointerToRawData));
    if (raw_offset > size || raw_size > size - raw_offset)
      return log_debug(EFI_LOAD_ERROR, "PE section data of %zu bytes at %zu lies past the file's %zu bytes.", raw_size,
                       raw_offset, size);
    sha256_process_bytes(base + raw_offset, raw_size, &ctx);
    hashed += raw_size;
  }

  if (hashed < size) {
    const size_t extra = size - hashed;
    const size_t certificate_size =
        read_at<uint32_t>(base, certificate_entry + offsetof(pe_data_directory_entry, Size));
    if (extra < certificate_size)
      return log_debug(EFI_LOAD_ERROR,
                       "PE file has %zu bytes after its sections, fewer than its %zu-byte certificate table.", extra,
                       certificate_size);
    sha256_process_bytes(base + hashed, extra - certificate_size, &ctx);
  }

  sha256_finish_digest(&ctx, out_digest);
  return EFI_SUCCESS;
}

bool signature_list_has_sha256(const void* data, size_t size, const uint8_t digest[SHA256_DIGEST_SIZE]) {
  stub_assert(data || size == 0);
  stub_assert(digest);
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t offset = 0;
  while (size - offset >= sizeof(efi_signature_list)) {
    const auto list = read_at<efi_signature_list>(bytes, offset);
    const size_t remaining = size - offset;
    // A damaged list ends the search: where the next one starts is unknown.
    if (list.SignatureListSize < sizeof(efi_signature_list) || list.SignatureListSize > remaining)
      return false;
    const size_t body = list.SignatureListSize - sizeof(efi_signature_list);
    if (efi_guid_equal(list.SignatureType, EFI_CERT_SHA256_GUID) && list.SignatureSize == EFI_SHA256_SIGNATURE_SIZE &&
        body >= list.SignatureHeaderSize && body - list.SignatureHeaderSize >= EFI_SHA256_SIGNATURE_SIZE) {
      const size_t entries = offset + sizeof(efi_signature_list) + list.SignatureHeaderSize;
      const size_t end = offset + list.SignatureListSize;
      for (size_t entry = entries; end - entry >= EFI_SHA256_SIGNATURE_SIZE; entry += EFI_SHA256_SIGNATURE_SIZE)
        if (__builtin_memcmp(bytes + entry + EFI_SIGNATURE_OWNER_SIZE, digest, SHA256_DIGEST_SIZE) == 0)
          return true;
    }
    offset += list.SignatureListSize;
  }
  return false;
}

bool addon_revoked_by_lists(const void* dbx, size_t dbx_size, const void* moklistx, size_t moklistx_size,
                            const void* buffer, size_t size, const char16_t* path) {
  stub_assert(buffer || size == 0);
  stub_assert(path);
  uint8_t digest[SHA256_DIGEST_SIZE];
  // An empty file has no headers: the digest computation refuses it like any other non-PE.
  if (!buffer || pe_buffer_authenticode_sha256(buffer, size, digest) != EFI_SUCCESS) {
    log_error(EFI_LOAD_ERROR, "Unable to calculate Authenticode hash of addon '%ls', not trusting it: %m", path);
    return true;
  }
  if (signature_list_has_sha256(dbx, dbx_size, digest) || signature_list_has_sha256(moklistx, moklistx_size, digest)) {
    log_error(EFI_SECURITY_VIOLATION, "Addon '%ls' is revoked by its hash in dbx or MokListX, not trusting it.", path);
    return true;
  }
  return false;
}
