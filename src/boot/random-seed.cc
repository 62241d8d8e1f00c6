#include "src/boot/random-seed.h"

#include <utility>

#include "platform/efi/protocol/rng.h"
#include "platform/efi/runtime-services.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/efi-file.h"
#include "src/boot/efi-log.h"
#include "src/boot/part-discovery.h"
#include "src/boot/secure-boot.h"
#include "src/boot/util.h"

namespace {

using secret_bytes = secret_ptr<uint8_t>;

// The first GetInfo buffer for the volume record: its fixed part and a 256-unit label.
constexpr size_t FILE_SYSTEM_INFO_INITIAL_SIZE = offsetof(efi_file_system_info, VolumeLabel) + 256 * sizeof(char16_t);
static_assert(FILE_SYSTEM_INFO_INITIAL_SIZE == 548);

constexpr const char16_t* RANDOM_SEED_PATH = u"\\loader\\random-seed";

// The size of a table the stub installs: the size field and the seed.
constexpr size_t RANDOM_SEED_TABLE_BYTES = sizeof(random_seed_table) + RANDOM_SEED_SIZE;

// Everything the mix held, wiped on every way out.
struct refresh_secrets {
  sha256_context hash{};
  uint8_t digest[SHA256_DIGEST_SIZE] = {};
  uint8_t rng[RANDOM_SEED_SIZE] = {};
  uint8_t file_seed[RANDOM_SEED_SIZE] = {};
  uint8_t table_seed[RANDOM_SEED_SIZE] = {};

  refresh_secrets() = default;
  refresh_secrets(const refresh_secrets&) = delete;
  refresh_secrets& operator=(const refresh_secrets&) = delete;
  ~refresh_secrets() {
    memset_internal(&hash, 0, sizeof(hash));
    memset_internal(digest, 0, sizeof(digest));
    memset_internal(rng, 0, sizeof(rng));
    memset_internal(file_seed, 0, sizeof(file_seed));
    memset_internal(table_seed, 0, sizeof(table_seed));
  }
};

// A volume without room for writes, or a file the firmware refuses, is common and not worth an
// error line: those failures are logged at debug level.
bool file_failure_is_expected(efi_status s) {
  return s == EFI_DEVICE_ERROR || s == EFI_WRITE_PROTECTED || s == EFI_ACCESS_DENIED;
}

int file_failure_level(efi_status s) {
  return file_failure_is_expected(s) ? LOG_DEBUG : LOG_ERR;
}

int open_failure_level(efi_status s) {
  return s == EFI_NOT_FOUND ? LOG_DEBUG : file_failure_level(s);
}

void feed_u64(sha256_context* ctx, uint64_t value) {
  uint8_t bytes[8];
  for (size_t i = 0; i < sizeof(bytes); i++)
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  sha256_process_bytes(bytes, sizeof(bytes), ctx);
}

// EFI_WRITE_PROTECTED when the volume says it is read-only; a volume that cannot say is taken as
// writable.
efi_status check_volume_writable(efi_file_protocol* root) {
  size_t size = FILE_SYSTEM_INFO_INITIAL_SIZE;
  pool_ptr<uint8_t> info{static_cast<uint8_t*>(xmalloc(size))};
  efi_status s = root->GetInfo(root, &EFI_FILE_SYSTEM_INFO_ID, &size, info.get());
  if (s == EFI_BUFFER_TOO_SMALL) {
    // Never less than the fixed part, whatever size the firmware asks for.
    if (size < FILE_SYSTEM_INFO_INITIAL_SIZE)
      size = FILE_SYSTEM_INFO_INITIAL_SIZE;
    info.reset(static_cast<uint8_t*>(xmalloc(size)));
    s = root->GetInfo(root, &EFI_FILE_SYSTEM_INFO_ID, &size, info.get());
  }
  if (s != EFI_SUCCESS) {
    log_debug(s, "Failed to determine if volume is read-only, assuming not: %m");
    return EFI_SUCCESS;
  }
  if (info.get()[offsetof(efi_file_system_info, ReadOnly)] != 0)
    return log_debug(EFI_WRITE_PROTECTED, "Volume is read-only, not updating random seed.");
  return EFI_SUCCESS;
}

// Opens "\loader\random-seed" for read and write, creating it (and "\loader") when it is missing
// and the mix has firmware entropy: a seed file made from the clock alone would be worse than
// none. *out_new is true for a created file.
efi_status open_seed_file(efi_file_protocol* root, bool seeded, file_owner* out_file, bool* out_new) {
  efi_file_protocol* raw = nullptr;
  efi_status s = root->Open(root, &raw, RANDOM_SEED_PATH, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  file_owner file{s == EFI_SUCCESS ? raw : nullptr};
  if (s == EFI_SUCCESS) {
    *out_file = std::move(file);
    *out_new = false;
    return EFI_SUCCESS;
  }
  if (s != EFI_NOT_FOUND || !seeded)
    return log_full(s, open_failure_level(s), "Failed to open random seed file: %m");

  raw = nullptr;
  s = root->Open(root, &raw, u"\\loader", EFI_FILE_MODE_READ, 0);
  if (s == EFI_NOT_FOUND) {
    raw = nullptr;
    s = root->Open(root, &raw, u"\\loader", EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                   EFI_FILE_DIRECTORY);
  }
  file_owner dir{s == EFI_SUCCESS ? raw : nullptr};
  if (s != EFI_SUCCESS)
    return log_full(s, open_failure_level(s), "Failed to open or create loader directory: %m");

  raw = nullptr;
  s = dir.get()->Open(dir.get(), &raw, u"random-seed", EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                      0);
  file.reset(s == EFI_SUCCESS ? raw : nullptr);
  if (s != EFI_SUCCESS)
    return log_full(s, open_failure_level(s), "Failed to open random seed file: %m");
  *out_file = std::move(file);
  *out_new = true;
  return EFI_SUCCESS;
}

// Reads an existing seed file whole into *out_content (a buffer as long as the file, wiped when
// freed) and feeds it; a file shorter than a seed is fed as absent and counts as new. Leaves the
// position at 0.
efi_status mix_seed_file(efi_file_protocol* file, sha256_context* hash, secret_bytes* out_content, uint64_t* out_size,
                         bool* out_new) {
  pool_ptr<efi_file_info> info;
  efi_status s = get_file_info(file, &info);
  if (s != EFI_SUCCESS)
    return log_error(s, "Failed to get file info for random seed: %m");
  if ((info.get()->Attribute & EFI_FILE_READ_ONLY) != 0)
    return log_debug(EFI_WRITE_PROTECTED, "Random seed file is read-only, not updating random seed.");

  uint64_t size = info.get()->FileSize;
  if (size < RANDOM_SEED_FILE_SIZE_MIN) {
    feed_u64(hash, 0);
    *out_size = size;
    *out_new = true;
    return EFI_SUCCESS;
  }
  if (size > RANDOM_SEED_FILE_SIZE_MAX)
    return log_error(EFI_INVALID_PARAMETER, "Random seed file is too large.");

  auto n = static_cast<size_t>(size);
  secret_bytes content{static_cast<uint8_t*>(xmalloc(n)), secret_free{n}};
  size_t done = 0;
  bool overcounted = false;
  s = file_read_into(file, content.get(), n, &done, &overcounted);
  if (s != EFI_SUCCESS)
    return log_error(s, "Failed to read random seed file: %m");
  if (done != n)
    return log_error(EFI_PROTOCOL_ERROR, "Short read on random seed file.");

  random_seed_feed(hash, {content.get(), n});
  // From here on the buffer is the zero tail written over the old seed's remains.
  memset_internal(content.get(), 0, n);

  s = file->SetPosition(file, 0);
  if (s != EFI_SUCCESS)
    return log_error(s, "Failed to seek to beginning of random seed file: %m");
  *out_content = std::move(content);
  *out_size = size;
  *out_new = false;
  return EFI_SUCCESS;
}

efi_status write_all(efi_file_protocol* file, const void* bytes, size_t n) {
  size_t written = n;
  efi_status s = file->Write(file, &written, bytes);
  if (s != EFI_SUCCESS)
    return log_full(s, file_failure_level(s), "Failed to write random seed file: %m");
  if (written != n)
    return log_error(EFI_PROTOCOL_ERROR, "Short write on random seed file.");
  return EFI_SUCCESS;
}

efi_status flush(efi_file_protocol* file) {
  efi_status s = file->Flush(file);
  if (s != EFI_SUCCESS)
    return log_full(s, file_failure_level(s), "Failed to flush random seed file: %m");
  return EFI_SUCCESS;
}

// Zeroes everything after the first seed of an old file (zeros: the wiped contents), then puts the
// new seed in front; each write is flushed before the next step.
efi_status write_seed_file(efi_file_protocol* file, bool is_new, uint64_t size, const uint8_t* zeros,
                           const uint8_t (&seed)[RANDOM_SEED_SIZE]) {
  efi_status s = EFI_SUCCESS;
  if (!is_new && size > RANDOM_SEED_SIZE) {
    s = file->SetPosition(file, RANDOM_SEED_SIZE);
    if (s != EFI_SUCCESS)
      return log_error(s, "Failed to seek to offset of random seed file: %m");
    s = write_all(file, zeros, static_cast<size_t>(size - RANDOM_SEED_SIZE));
    if (s != EFI_SUCCESS)
      return s;
    s = flush(file);
    if (s != EFI_SUCCESS)
      return s;
    s = file->SetPosition(file, 0);
    if (s != EFI_SUCCESS)
      return log_error(s, "Failed to seek to beginning of random seed file: %m");
  }
  s = write_all(file, seed, sizeof(seed));
  if (s != EFI_SUCCESS)
    return s;
  return flush(file);
}

// The first random-seed table the system table lists, or null.
random_seed_table* find_previous_table() {
  for (size_t i = 0; i < ST->NumberOfTableEntries; i++)
    if (efi_guid_equal(ST->ConfigurationTable[i].VendorGuid, RANDOM_SEED_TABLE_GUID))
      return static_cast<random_seed_table*>(ST->ConfigurationTable[i].VendorTable);
  return nullptr;
}

// Installs a new table with seed; once it is in place, the previous one (if any) is wiped and
// freed.
efi_status install_table(const uint8_t (&seed)[RANDOM_SEED_SIZE], random_seed_table* previous,
                         std::span<uint8_t> previous_seed) {
  void* raw = nullptr;
  efi_status s = BS->AllocatePool(EfiACPIReclaimMemory, RANDOM_SEED_TABLE_BYTES, &raw);
  if (s != EFI_SUCCESS)
    return log_error(s, "Failed to allocate EFI table for random seed: %m");
  auto* table = static_cast<random_seed_table*>(raw);
  table->size = RANDOM_SEED_SIZE;
  memcpy_internal(table->seed, seed, sizeof(seed));

  s = BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, table);
  if (s != EFI_SUCCESS) {
    memset_internal(table, 0, RANDOM_SEED_TABLE_BYTES);
    BS->FreePool(table);
    return log_error(s, "Failed to install EFI table for random seed: %m");
  }
  if (previous) {
    memset_internal(previous_seed.data(), 0, previous_seed.size());
    previous->size = 0;
    BS->FreePool(previous);
  }
  return EFI_SUCCESS;
}

}  // namespace

bool random_seed_refresh_done_by_loader(uint32_t attributes, std::span<const uint8_t> features) {
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0 || features.size() != sizeof(uint64_t))
    return false;
  uint64_t bits = 0;
  for (size_t i = 0; i < sizeof(bits); i++)
    bits |= uint64_t{features[i]} << (8 * i);
  return (bits & LOADER_FEATURE_RANDOM_SEED) != 0;
}

bool random_seed_table_seed(random_seed_table* table, std::span<uint8_t>* out_seed) {
  uint32_t size = table->size;
  if (size > RANDOM_SEED_TABLE_MAX_SIZE)
    return false;
  *out_seed = {table->seed, size};
  return true;
}

void random_seed_feed(sha256_context* ctx, std::span<const uint8_t> bytes) {
  feed_u64(ctx, bytes.size());
  sha256_process_bytes(bytes.data(), bytes.size(), ctx);
}

void random_seed_derive(const uint8_t (&digest)[SHA256_DIGEST_SIZE], uint8_t tag, uint8_t (&out)[RANDOM_SEED_SIZE]) {
  sha256_context ctx;
  sha256_init_context(&ctx);
  sha256_process_bytes(digest, sizeof(digest), &ctx);
  sha256_process_bytes(&tag, 1, &ctx);
  sha256_finish_digest(&ctx, out);
  memset_internal(&ctx, 0, sizeof(ctx));
}

efi_status acquire_rng(uint8_t (&out)[RANDOM_SEED_SIZE]) {
  efi_rng_protocol* rng = nullptr;
  efi_status s = BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&rng));
  if (s != EFI_SUCCESS)
    return s;
  if (!rng)
    return EFI_NOT_FOUND;
  return rng->GetRNG(rng, nullptr, sizeof(out), out);
}

efi_status acquire_system_token(secret_bytes* out_token, size_t* out_size) {
  pool_ptr<uint8_t> raw;
  size_t size = 0;
  efi_status s = efivar_read_raw(&LOADER_VENDOR_GUID, u"LoaderSystemToken", nullptr, &raw, &size);
  // Adopted before anything can return: the token is wiped whichever way this goes.
  secret_bytes token{raw.release(), secret_free{size}};
  if (s == EFI_NOT_FOUND)
    return s;
  if (s != EFI_SUCCESS)
    return log_error(s, "Failed to read LoaderSystemToken EFI variable: %m");
  if (size == 0)
    return log_error(EFI_NOT_FOUND, "System token too short, ignoring.");
  *out_token = std::move(token);
  *out_size = size;
  return EFI_SUCCESS;
}

bool random_seed_file_read_only(efi_file_protocol* root_dir) {
  stub_assert(root_dir);
  efi_file_protocol* raw = nullptr;
  efi_status s = root_dir->Open(root_dir, &raw, RANDOM_SEED_PATH, EFI_FILE_MODE_READ, 0);
  file_owner file{s == EFI_SUCCESS ? raw : nullptr};
  if (s == EFI_NOT_FOUND)
    return false;
  if (s != EFI_SUCCESS) {
    log_debug(s, "Failed to open random seed file for reading, ignoring: %m");
    return false;
  }
  pool_ptr<efi_file_info> info;
  s = get_file_info(file.get(), &info);
  if (s != EFI_SUCCESS) {
    log_debug(s, "Failed to get file info of random seed file, ignoring: %m");
    return false;
  }
  return (info.get()->Attribute & EFI_FILE_READ_ONLY) != 0;
}

efi_status process_random_seed(efi_file_protocol* root_dir) {
  stub_assert(root_dir);

  efi_status s = check_volume_writable(root_dir);
  if (s != EFI_SUCCESS)
    return s;
  if (random_seed_file_read_only(root_dir))
    return log_debug(EFI_WRITE_PROTECTED, "Random seed file is read-only, not updating random seed.");

  refresh_secrets secrets;
  sha256_init_context(&secrets.hash);
  sha256_process_bytes(RANDOM_SEED_HASH_LABEL, sizeof(RANDOM_SEED_HASH_LABEL) - 1, &secrets.hash);

  // The firmware offered entropy: a previous table of a full seed, or the RNG.
  bool seeded = false;
  random_seed_table* previous = find_previous_table();
  std::span<uint8_t> previous_seed;
  if (previous && !random_seed_table_seed(previous, &previous_seed)) {
    log_debug(EFI_INVALID_PARAMETER, "Ignoring random seed table claiming %u bytes: %m", previous->size);
    previous = nullptr;
  }
  if (previous) {
    random_seed_feed(&secrets.hash, previous_seed);
    seeded = previous_seed.size() >= RANDOM_SEED_SIZE;
  } else {
    feed_u64(&secrets.hash, 0);
  }

  s = acquire_rng(secrets.rng);
  if (s == EFI_SUCCESS) {
    random_seed_feed(&secrets.hash, secrets.rng);
    seeded = true;
  } else {
    if (s != EFI_NOT_FOUND && s != EFI_NOT_READY)
      log_warning(s, "Failed to acquire RNG data, proceeding without: %m");
    feed_u64(&secrets.hash, 0);
  }

  // Under Secure Boot the seed must not rest on what the disk and the variables say alone.
  if (!seeded && secure_boot_active())
    return EFI_NOT_READY;

  secret_bytes token;
  size_t token_size = 0;
  s = acquire_system_token(&token, &token_size);
  if (!seeded && (s != EFI_SUCCESS || token_size < RANDOM_SEED_SIZE))
    return EFI_NOT_READY;
  random_seed_feed(&secrets.hash, {token.get(), token_size});
  token.reset();

  file_owner file;
  bool is_new = false;
  s = open_seed_file(root_dir, seeded, &file, &is_new);
  if (s != EFI_SUCCESS)
    return s;
  secret_bytes content;
  uint64_t file_size = 0;
  if (is_new)
    feed_u64(&secrets.hash, 0);
  else {
    s = mix_seed_file(file.get(), &secrets.hash, &content, &file_size, &is_new);
    if (s != EFI_SUCCESS)
      return s;
  }

  uint64_t count = 0;
  s = BS->GetNextMonotonicCount(&count);
  if (s != EFI_SUCCESS) {
    if (!seeded)
      return log_error(s, "Failed to acquire UEFI monotonic counter: %m");
    count = 0;
  }
  feed_u64(&secrets.hash, sizeof(count));
  feed_u64(&secrets.hash, count);

  efi_time now{};
  if (RT->GetTime(&now, nullptr) == EFI_SUCCESS)
    random_seed_feed(&secrets.hash, {reinterpret_cast<const uint8_t*>(&now), sizeof(now)});
  else
    feed_u64(&secrets.hash, 0);

  sha256_finish_digest(&secrets.hash, secrets.digest);
  random_seed_derive(secrets.digest, RANDOM_SEED_TAG_FILE, secrets.file_seed);
  random_seed_derive(secrets.digest, RANDOM_SEED_TAG_TABLE, secrets.table_seed);

  s = write_seed_file(file.get(), is_new, file_size, content.get(), secrets.file_seed);
  if (s != EFI_SUCCESS)
    return s;
  return install_table(secrets.table_seed, previous, previous_seed);
}

void refresh_random_seed(efi_loaded_image_protocol* loaded_image) {
  stub_assert(loaded_image);
  if (!loaded_image->DeviceHandle)
    return;

  uint32_t attributes = 0;
  pool_ptr<uint8_t> features;
  size_t size = 0;
  if (efivar_read_raw(&LOADER_VENDOR_GUID, u"LoaderFeatures", &attributes, &features, &size) == EFI_SUCCESS &&
      random_seed_refresh_done_by_loader(attributes, {features.get(), size}))
    return;

  // No ESP on the image's disk (or no partitioned disk at all): nothing to refresh.
  file_owner root;
  if (partition_open(&GPT_ESP_GUID, loaded_image->DeviceHandle, &root) != EFI_SUCCESS)
    return;
  (void)process_random_seed(root.get());
}
