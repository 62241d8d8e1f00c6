#pragma once
// The random seed refresh: every source of entropy the stub can find (an earlier stage's seed
// table, the firmware RNG, the installation's token variable, the seed file on the ESP, the
// monotonic counter, the clock) mixed with SHA-256 into a new seed file and a new seed table. The
// file is rewritten and flushed before the table is published, so a seed handed to the operating
// system is never handed out again on the next boot.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/random-seed-table.h"
#include "platform/efi/status.h"
#include "src/boot/util.h"
#include "src/fundamental/sha256.h"

constexpr size_t RANDOM_SEED_SIZE = 32;
// Seed files outside these sizes are not mixed in; a shorter one is rewritten as a new file.
constexpr uint64_t RANDOM_SEED_FILE_SIZE_MIN = RANDOM_SEED_SIZE;
constexpr uint64_t RANDOM_SEED_FILE_SIZE_MAX = 32768;
// "LoaderFeatures" bit: the boot loader already refreshed the seed.
constexpr uint64_t LOADER_FEATURE_RANDOM_SEED = uint64_t{1} << 6;

// Fed first into the mixing hash, so that no other hash of the stub can give the same digest.
inline constexpr char RANDOM_SEED_HASH_LABEL[] = "corvane boot: random seed mix v1.";
static_assert(sizeof(RANDOM_SEED_HASH_LABEL) - 1 == 33);

// True when "LoaderFeatures", read with these attributes and bytes, says the refresh was done:
// exactly 8 bytes with the bit set, in a volatile variable. A persistent copy could have been
// written from a running system and would switch the refresh off on every later boot.
bool random_seed_refresh_done_by_loader(uint32_t attributes, std::span<const uint8_t> features);

// The seed bytes of a previous table, read through its untrusted size: false (and *out_seed
// untouched) when the size is above RANDOM_SEED_TABLE_MAX_SIZE. Such a table is not trusted: it
// is neither read, nor wiped, nor freed, only replaced. Reads no byte beyond the size.
bool random_seed_table_seed(random_seed_table* table, std::span<uint8_t>* out_seed);

// Feeds one input: its length as a little-endian u64, then its bytes.
void random_seed_feed(sha256_context* ctx, std::span<const uint8_t> bytes);

// SHA-256(digest || tag): tag 0 gives the file seed, tag 1 the table seed.
constexpr uint8_t RANDOM_SEED_TAG_FILE = 0x00;
constexpr uint8_t RANDOM_SEED_TAG_TABLE = 0x01;
void random_seed_derive(const uint8_t (&digest)[SHA256_DIGEST_SIZE], uint8_t tag, uint8_t (&out)[RANDOM_SEED_SIZE]);

// The firmware RNG's default algorithm, 32 bytes. EFI_NOT_FOUND without the protocol; GetRNG's
// status otherwise. The buffer may hold bytes on failure too: the caller wipes it.
efi_status acquire_rng(uint8_t (&out)[RANDOM_SEED_SIZE]);

// "LoaderSystemToken" in a buffer that is wiped when it is freed. EFI_NOT_FOUND when absent or
// empty (the latter logged); other read failures are logged and returned.
efi_status acquire_system_token(secret_ptr<uint8_t>* out_token, size_t* out_size);

// True when "\loader\random-seed" below root_dir carries the read-only attribute. Failures to look
// are logged at debug level and count as not read-only.
bool random_seed_file_read_only(efi_file_protocol* root_dir);

// The step of the main flow: the refresh on the ESP of the disk the image was loaded from, unless
// the image has no device or a boot loader already did it. Every outcome is logged or silent.
void refresh_random_seed(efi_loaded_image_protocol* loaded_image);

// The refresh on the ESP whose root directory is root_dir. Every outcome is logged or silent; the
// status says whether a new table was installed (EFI_SUCCESS) or why not. Closes nothing it did
// not open.
efi_status process_random_seed(efi_file_protocol* root_dir);
