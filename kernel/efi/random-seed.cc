// The seed merge. Seed bytes are wiped wherever they are dropped.

#include "kernel/efi/random-seed.h"

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-owner.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/protocol/rng.h"
#include "platform/efi/random-seed-table.h"
#include "platform/efi/status.h"

namespace {

constexpr char16_t RANDOM_SEED_VARIABLE[] = u"RandomSeed";

// The firmware's size of the variable, 0 when it is absent, empty or unreadable.
size_t variable_size() {
  size_t size = 0;
  if (efi_get_variable(RANDOM_SEED_VARIABLE, RANDOM_SEED_TABLE_GUID, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return 0;
  return size;
}

efi_status keep_earlier_seed(const random_seed_table* earlier, efi_status s) {
  // No trailing line feed: this message continues the line of the warning before it.
  if (earlier)
    stub_log("\0014WARNING: Retaining bootloader-supplied seed only");
  return s;
}

}  // namespace

bool random_seed_earlier_bytes(byte_span table, byte_span* out_seed) {
  byte_reader r{table};
  uint32_t size = r.u32();
  if (!r.ok() || size > RANDOM_SEED_EARLIER_MAX)
    return false;
  byte_span seed = r.take(size);
  if (!r.ok())
    return false;
  *out_seed = seed;
  return true;
}

efi_status publish_random_seed() {
  efi_rng_protocol* rng = nullptr;
  if (efi_locate_protocol(EFI_RNG_PROTOCOL_GUID, reinterpret_cast<void**>(&rng)) != EFI_SUCCESS)
    rng = nullptr;
  size_t from_variable = variable_size();
  if (!rng && from_variable == 0)
    return EFI_NOT_FOUND;

  auto* earlier = static_cast<random_seed_table*>(firmware_config_table(RANDOM_SEED_TABLE_GUID));
  // The table names its own size: no more than the largest merged one is ever read of it. An
  // empty earlier table takes part too: it is replaced and freed like any other.
  byte_span earlier_seed{};
  bool merge_earlier = earlier && random_seed_earlier_bytes({reinterpret_cast<const uint8_t*>(earlier),
                                                             sizeof(random_seed_table) + RANDOM_SEED_EARLIER_MAX},
                                                            &earlier_seed);
  uint64_t earlier_size = earlier_seed.size;
  // The variable's size is the firmware's word: the sum must not wrap.
  uint64_t planned = (rng ? RANDOM_SEED_RNG_BYTES : 0) + earlier_size;
  if (from_variable > UINT32_MAX - planned) {
    stub_log("\0014WARNING: Failed to allocate memory for RNG seed.\n");
    return keep_earlier_seed(earlier, EFI_OUT_OF_RESOURCES);
  }
  planned += from_variable;
  size_t allocation = sizeof(random_seed_table) + planned;

  pool_ptr<random_seed_table> block;
  efi_status s = pool_allocate(EfiACPIReclaimMemory, allocation, &block);
  if (s != EFI_SUCCESS) {
    stub_log("\0014WARNING: Failed to allocate memory for RNG seed.\n");
    return keep_earlier_seed(earlier, s);
  }
  // From here every way out that keeps no table wipes the seed bytes before the block goes back.
  unique_owner<random_seed_table*, secret_free> owner{block.release(), secret_free{allocation}};
  random_seed_table* seed = owner.get();

  uint32_t offset = 0;
  if (rng) {
    s = efi_rng_get(rng, &EFI_RNG_ALGORITHM_RAW, RANDOM_SEED_RNG_BYTES, seed->seed);
    if (s == EFI_UNSUPPORTED)
      s = efi_rng_get(rng, nullptr, RANDOM_SEED_RNG_BYTES, seed->seed);
    if (s == EFI_SUCCESS)
      offset = RANDOM_SEED_RNG_BYTES;
  }
  if (from_variable > 0) {
    size_t read = from_variable;
    s = efi_get_variable(RANDOM_SEED_VARIABLE, RANDOM_SEED_TABLE_GUID, nullptr, &read, seed->seed + offset);
    // Deleted before it counts, so the same seed is never handed out twice. The size is the one
    // this read returned, which a changed variable makes smaller than the first answer.
    if (s == EFI_SUCCESS && read <= from_variable)
      s = efi_set_variable(RANDOM_SEED_VARIABLE, RANDOM_SEED_TABLE_GUID, 0, 0, nullptr);
    else if (s == EFI_SUCCESS)
      s = EFI_BAD_BUFFER_SIZE;
    if (s == EFI_SUCCESS)
      offset += static_cast<uint32_t>(read);
    else
      boot_memset(seed->seed + offset, 0, from_variable);
  }
  if (offset == 0) {
    stub_log("\0014WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    return keep_earlier_seed(earlier, EFI_NOT_FOUND);
  }

  if (merge_earlier) {
    boot_memcpy(seed->seed + offset, earlier_seed.data, earlier_size);
    offset += static_cast<uint32_t>(earlier_size);
  }
  seed->size = offset;
  s = efi_install_configuration_table(RANDOM_SEED_TABLE_GUID, seed);
  if (s != EFI_SUCCESS) {
    stub_log("\0014WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    return keep_earlier_seed(earlier, s);
  }
  // Installed as a configuration table: the block is the kernel's to read and must outlive us.
  static_cast<void>(owner.release());
  // The new table holds the earlier seed now; the old copy must not linger.
  if (merge_earlier)
    wipe_and_free(earlier, sizeof(random_seed_table) + earlier_size);
  return EFI_SUCCESS;
}
