#pragma once
// The boot secret: a 32-byte value that stays the same across the boots of one installation and
// one image. It is derived from a variable without runtime access, a mixin file on the image's
// volume and the image's identifier, and reaches the operating system only in the initrd.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/random-seed-table.h"
#include "platform/efi/status.h"
#include "src/boot/pe.h"
#include "src/boot/util.h"

constexpr size_t BOOT_SECRET_SIZE = 32;

// Fills out_secret with a value derived from the table's seed, then evolves the table: its first
// 32 seed bytes are replaced, so the kernel never receives the bytes a secret came from. The
// table holds between 32 and RANDOM_SEED_TABLE_MAX_SIZE seed bytes (assertions).
void random_seed_make_secret(random_seed_table* seed_table, std::span<uint8_t, BOOT_SECRET_SIZE> out_secret);

// The image identifier named by ".osrel" text: the first IMAGE_ID value, else the last ID value,
// else "kivar". The text ends at its first NUL. A new NUL-terminated string the caller owns.
pool_ptr<char> pick_id(std::span<const char> osrel);

// The boot secret from its three inputs. Wipes its hash context.
void derive_secret(std::span<const uint8_t, BOOT_SECRET_SIZE> efivar_secret,
                   std::span<const uint8_t, BOOT_SECRET_SIZE> mixin, std::string_view id,
                   std::span<uint8_t, BOOT_SECRET_SIZE> out_secret);

// Derives the boot secret of the image, creating the variable "LoaderBootSecret" and the file
// "\loader\boot-secret-mixin" from the random-seed table when they are missing. out_secret is
// written only on success (a success without a device handle leaves it alone). Every failure
// is logged at debug level: EFI_NOT_FOUND without a usable seed table, EFI_PROTOCOL_ERROR for a
// variable or mixin file of the wrong shape, EFI_WRITE_PROTECTED for a read-only empty mixin,
// the firmware's status otherwise.
efi_status prepare_boot_secret(efi_loaded_image_protocol* loaded_image, const located_section& osrel,
                               std::span<uint8_t, BOOT_SECRET_SIZE> out_secret);
