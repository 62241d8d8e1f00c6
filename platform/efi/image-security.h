#pragma once
// The image security databases ("db", "dbx") and the signature lists they and shim's "MokListX"
// hold: EFI_SIGNATURE_LIST records back to back, little-endian.

#include <cstddef>
#include <cstdint>

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_IMAGE_SECURITY_DATABASE_GUID = {
    0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};

// SignatureType of a list whose entries are SHA-256 digests of images.
inline constexpr efi_guid EFI_CERT_SHA256_GUID = {
    0xc1c41626, 0x504c, 0x4092, {0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28}};

// The header of one list; SignatureHeaderSize bytes of signature header follow, then the entries
// of SignatureSize bytes each, up to SignatureListSize.
struct efi_signature_list {
  efi_guid SignatureType;
  uint32_t SignatureListSize;  // header included
  uint32_t SignatureHeaderSize;
  uint32_t SignatureSize;
};
static_assert(sizeof(efi_signature_list) == 28);

// One entry: the owner, then the signature itself (for SHA-256 lists, the 32-byte digest).
inline constexpr size_t EFI_SIGNATURE_OWNER_SIZE = 16;
inline constexpr size_t EFI_SHA256_SIGNATURE_SIZE = EFI_SIGNATURE_OWNER_SIZE + 32;
