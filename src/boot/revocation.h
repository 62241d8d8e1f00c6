#pragma once
// Whether an unsigned addon is revoked: its Authenticode SHA-256, the digest by which revocation
// lists name an image, looked up in the firmware's "dbx" and in "MokListX". The file and the lists
// are outside input: every read stays inside them.

#include <cstddef>
#include <cstdint>

#include "platform/efi/status.h"
#include "src/boot/efi-log.h"
#include "src/fundamental/sha256.h"

// The Authenticode SHA-256 of the PE file in buffer: the headers as they stand without CheckSum
// and the certificate-table entry, the section data in PointerToRawData order, then the bytes
// after the sections up to the certificate table, which is taken to lie at the end of the file.
// EFI_LOAD_ERROR on every fault; out_digest is written only on success.
efi_status pe_buffer_authenticode_sha256(const void* buffer, size_t size, uint8_t out_digest[SHA256_DIGEST_SIZE]);

// True when the EFI_SIGNATURE_LIST records in data hold digest in a SHA-256 list whose entries
// are 48 bytes. A malformed list ends the search: nothing after it is looked at.
bool signature_list_has_sha256(const void* data, size_t size, const uint8_t digest[SHA256_DIGEST_SIZE]);

// Orders section headers (pointers to pe_section_header, at any alignment) by PointerToRawData,
// ascending, for sort_pointer_array. Returns -1, 0 or 1.
int section_header_compare_raw_offset(const void* a, const void* b);

// The worker of addon_revoked, on the two lists themselves (null with size 0: absent).
bool addon_revoked_by_lists(const void* dbx, size_t dbx_size, const void* moklistx, size_t moklistx_size,
                            const void* buffer, size_t size, const char16_t* path);

// The bytes of a list as the context holds them: a plain pointer, or an owner's.
inline const void* revocation_list_bytes(const void* p) {
  return p;
}
template <typename Owner>
requires requires(const Owner& o) {
  o.get();
}
const void* revocation_list_bytes(const Owner& o) {
  return o.get();
}

// True when the addon file in buffer must not be trusted: its digest cannot be computed, or
// "dbx" or "MokListX" (the copies the trust-on-first-use context holds) lists it. path is used
// only in messages. Context is the trust-on-first-use context; this concern reads only its
// dbx/dbx_size and moklistx/moklistx_size, and so does not depend on its header.
template <typename Context>
bool addon_revoked(const Context* c, const void* buffer, size_t size, const char16_t* path) {
  stub_assert(c);
  return addon_revoked_by_lists(revocation_list_bytes(c->dbx), c->dbx_size, revocation_list_bytes(c->moklistx),
                                c->moklistx_size, buffer, size, path);
}
