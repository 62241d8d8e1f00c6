// The boot secret: the seed-table derivations, the image identifier, and the variable and mixin
// file it is derived from. Every buffer that holds secret bytes is wiped before it goes away.

#include "src/boot/boot-secret.h"

#include "platform/efi/protocol/simple-file-system.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/efi-file.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/fundamental/sha256.h"

namespace {

// Domain separation: each hash of this concern starts with its own label, and none equals the
// label of the seed refresh. Changing one changes every secret derived afterwards.
constexpr char MAKE_SECRET_LABEL[] = "corvane boot secret: made from the seed table";
constexpr char EVOLVE_LABEL[] = "corvane boot secret: seed table evolved.";
constexpr char DERIVE_LABEL[] = "corvane boot secret: derived secret";
static_assert(sizeof(MAKE_SECRET_LABEL) - 1 == 45);
static_assert(sizeof(EVOLVE_LABEL) - 1 == 40);
static_assert(sizeof(DERIVE_LABEL) - 1 == 35);

constexpr char16_t BOOT_SECRET_VARIABLE[] = u"LoaderBootSecret";
constexpr char16_t MIXIN_PATH[] = u"\\loader\\boot-secret-mixin";
// Non-volatile and boot-service access, without runtime access: the running OS cannot read it.
constexpr uint32_t BOOT_SECRET_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t ATTRIBUTE_CHECK_MASK =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// 32 secret bytes on the stack, wiped on every way out of the scope.
struct secret_bytes {
  uint8_t bytes[BOOT_SECRET_SIZE] = {};
  secret_bytes() = default;
  secret_bytes(const secret_bytes&) = delete;
  secret_bytes& operator=(const secret_bytes&) = delete;
  ~secret_bytes() { memset_internal(bytes, 0, sizeof(bytes)); }
  std::span<uint8_t, BOOT_SECRET_SIZE> span() { return std::span<uint8_t, BOOT_SECRET_SIZE>(bytes); }
};

// A hash context over secret input, wiped on every way out of the scope.
struct wiped_sha256 {
  sha256_context ctx;
  wiped_sha256() { sha256_init_context(&ctx); }
  wiped_sha256(const wiped_sha256&) = delete;
  wiped_sha256& operator=(const wiped_sha256&) = delete;
  ~wiped_sha256() { memset_internal(&ctx, 0, sizeof(ctx)); }
  void add(const void* data, size_t size) { sha256_process_bytes(data, size, &ctx); }
};

// The first configuration-table entry with the GUID counts, even when its pointer is null. The
// size is outside input: a table larger than any reader takes is not used, so the hash never
// reads past what a sound table could hold.
efi_status random_seed_find_table(random_seed_table** out_table) {
  const random_seed_table* found = nullptr;
  for (size_t i = 0; i < ST->NumberOfTableEntries; i++)
    if (efi_guid_equal(ST->ConfigurationTable[i].VendorGuid, RANDOM_SEED_TABLE_GUID)) {
      found = static_cast<const random_seed_table*>(ST->ConfigurationTable[i].VendorTable);
      break;
    }
  if (!found)
    return log_debug(EFI_NOT_FOUND, "No random seed available, not creating a boot secret.");
  if (found->size < BOOT_SECRET_SIZE)
    return log_debug(EFI_NOT_FOUND, "Random seed is available, but too short.");
  if (found->size > RANDOM_SEED_TABLE_MAX_SIZE)
    return log_debug(EFI_NOT_FOUND, "Random seed is available, but larger than %u bytes.", RANDOM_SEED_TABLE_MAX_SIZE);
  *out_table = const_cast<random_seed_table*>(found);
  return EFI_SUCCESS;
}

efi_status read_efivar_secret(std::span<uint8_t, BOOT_SECRET_SIZE> out_secret) {
  pool_ptr<uint8_t> read;
  size_t size = 0;
  uint32_t attributes = 0;
  efi_status s = efivar_read_raw(&LOADER_VENDOR_GUID, BOOT_SECRET_VARIABLE, &attributes, &read, &size);
  if (s != EFI_SUCCESS)
    return log_debug(s, "Failed to read LoaderBootSecret EFI variable: %m");
  // Moved at once into an owner that wipes before it frees, whatever the checks below decide.
  secret_ptr<uint8_t> value{read.release(), secret_free{size}};
  if (size != BOOT_SECRET_SIZE)
    return log_debug(EFI_PROTOCOL_ERROR, "Unexpected size of BootSecret EFI variable, ignoring.");
  if ((attributes & ATTRIBUTE_CHECK_MASK) != BOOT_SECRET_ATTRIBUTES)
    return log_debug(EFI_PROTOCOL_ERROR, "Unexpected attributes of BootSecret EFI variable, ignoring.");
  memcpy_internal(out_secret.data(), value.get(), BOOT_SECRET_SIZE);
  return EFI_SUCCESS;
}

efi_status setup_efivar_secret(random_seed_table* seed_table, std::span<uint8_t, BOOT_SECRET_SIZE> out_secret) {
  secret_bytes fresh;
  random_seed_make_secret(seed_table, fresh.span());
  efi_status s = efivar_set_raw(&LOADER_VENDOR_GUID, BOOT_SECRET_VARIABLE, fresh.bytes, sizeof(fresh.bytes),
                                BOOT_SECRET_ATTRIBUTES);
  if (s != EFI_SUCCESS)
    return log_debug(s, "Failed to set boot secret EFI variable: %m");
  memcpy_internal(out_secret.data(), fresh.bytes, BOOT_SECRET_SIZE);
  return EFI_SUCCESS;
}

efi_status acquire_efivar_secret(random_seed_table* seed_table, std::span<uint8_t, BOOT_SECRET_SIZE> out_secret) {
  efi_status s = read_efivar_secret(out_secret);
  // Only a missing variable is created: one of the wrong shape blocks the secret until removed.
  if (s == EFI_NOT_FOUND)
    return setup_efivar_secret(seed_table, out_secret);
  return s;
}

efi_status setup_secret_mixin(efi_file_protocol* handle, random_seed_table* seed_table,
                              std::span<uint8_t, BOOT_SECRET_SIZE> out_mixin) {
  stub_assert(handle);
  secret_bytes fresh;
  random_seed_make_secret(seed_table, fresh.span());
  size_t written = sizeof(fresh.bytes);
  efi_status s = handle->Write(handle, &written, fresh.bytes);
  if (s != EFI_SUCCESS)
    return log_debug(s, "Failed to write secret mixin file: %m");
  if (written < sizeof(fresh.bytes))
    return log_debug(EFI_LOAD_ERROR, "Short write while writing secret mixin file: %m");
  s = handle->Flush(handle);
  if (s != EFI_SUCCESS)
    return log_debug(s, "Failed to flush secret mixin file: %m");
  memcpy_internal(out_mixin.data(), fresh.bytes, BOOT_SECRET_SIZE);
  return EFI_SUCCESS;
}

efi_status open_secret_mixin(efi_file_protocol* root, bool* out_writable, file_owner* out_file) {
  efi_file_protocol* raw = nullptr;
  efi_status s = root->Open(root, &raw, MIXIN_PATH, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  bool writable = true;
  if (s == EFI_DEVICE_ERROR || s == EFI_WRITE_PROTECTED || s == EFI_ACCESS_DENIED) {
    // A volume that refuses writes may still hold a mixin from an earlier boot.
    writable = false;
    raw = nullptr;
    s = root->Open(root, &raw, MIXIN_PATH, EFI_FILE_MODE_READ, 0);
    if (s != EFI_SUCCESS)
      return log_debug(s, "Failed to read the boot secret mixin file '%ls': %m", MIXIN_PATH);
  } else if (s != EFI_SUCCESS) {
    return log_debug(s, "Failed to access the boot secret mixin file '%ls': %m", MIXIN_PATH);
  }
  out_file->reset(raw);
  *out_writable = writable;
  return EFI_SUCCESS;
}

efi_status acquire_secret_mixin(efi_file_protocol* root, random_seed_table* seed_table,
                                std::span<uint8_t, BOOT_SECRET_SIZE> out_mixin) {
  file_owner file;
  bool writable = false;
  efi_status s = open_secret_mixin(root, &writable, &file);
  if (s != EFI_SUCCESS)
    return s;

  pool_ptr<efi_file_info> info;
  s = get_file_info(file.get(), &info);
  if (s != EFI_SUCCESS)
    return log_debug(s, "Failed to get boot secret mixin file '%ls' info: %m", MIXIN_PATH);
  uint64_t file_size = info.get()->FileSize;

  if (file_size >= BOOT_SECRET_SIZE) {
    secret_bytes read;
    size_t done = 0;
    bool overcounted = false;
    s = file_read_into(file.get(), read.bytes, sizeof(read.bytes), &done, &overcounted);
    if (s != EFI_SUCCESS)
      return log_debug(s, "Failed to read boot secret mixin file '%ls': %m", MIXIN_PATH);
    if (done != BOOT_SECRET_SIZE)
      return log_debug(EFI_PROTOCOL_ERROR, "Unexpected size from Read(): %zu != %zu", done, BOOT_SECRET_SIZE);
    memcpy_internal(out_mixin.data(), read.bytes, BOOT_SECRET_SIZE);
    return EFI_SUCCESS;
  }
  if (file_size > 0 || !writable)
    return log_debug(EFI_PROTOCOL_ERROR, "Boot secret mixin file '%ls' is too short %lu < %u", MIXIN_PATH, file_size,
                     static_cast<unsigned>(BOOT_SECRET_SIZE));
  if ((info.get()->Attribute & EFI_FILE_READ_ONLY) != 0)
    return log_debug(EFI_WRITE_PROTECTED, "Boot secret mixin file '%ls' is marked read-only, not initializing it.",
                     MIXIN_PATH);
  return setup_secret_mixin(file.get(), seed_table, out_mixin);
}

}  // namespace

void random_seed_make_secret(random_seed_table* seed_table, std::span<uint8_t, BOOT_SECRET_SIZE> out_secret) {
  stub_assert(seed_table);
  stub_assert_text(seed_table->size >= SHA256_DIGEST_SIZE, "seed_table->size >= SHA256_DIGEST_SIZE");
  stub_assert_text(seed_table->size <= RANDOM_SEED_TABLE_MAX_SIZE, "seed_table->size <= RANDOM_SEED_TABLE_MAX_SIZE");
  static_assert(BOOT_SECRET_SIZE == SHA256_DIGEST_SIZE);

  // The size field as stored, then the seed: both digests see the seed from before the evolve.
  size_t covered = sizeof(seed_table->size) + seed_table->size;
  wiped_sha256 make;
  make.add(MAKE_SECRET_LABEL, sizeof(MAKE_SECRET_LABEL) - 1);
  make.add(seed_table, covered);
  wiped_sha256 evolve;
  evolve.add(EVOLVE_LABEL, sizeof(EVOLVE_LABEL) - 1);
  evolve.add(seed_table, covered);

  sha256_finish_digest(&make.ctx, out_secret.data());
  sha256_finish_digest(&evolve.ctx, seed_table->seed);
}

pool_ptr<char> pick_id(std::span<const char> osrel) {
  stub_assert_text(osrel.data() || osrel.empty(), "_osrel || osrel_size == 0");
  constexpr std::string_view IMAGE_ID_KEY = "IMAGE_ID";
  constexpr std::string_view ID_KEY = "ID";
  // line_get_key_value cuts its text into pieces, so it works on a terminated copy.
  pool_ptr<char> text{osrel.empty() ? xcopy_str8_n("", 0) : xcopy_str8_n(osrel.data(), osrel.size())};
  const char* id = nullptr;
  size_t pos = 0;
  char* key = nullptr;
  char* value = nullptr;
  while (line_get_key_value(text.get(), &pos, &key, &value)) {
    std::string_view name(key, strlen8(key));
    if (name == IMAGE_ID_KEY) {
      id = value;
      break;
    }
    if (name == ID_KEY)
      id = value;
  }
  if (!id)
    id = "kivar";
  return pool_ptr<char>{xcopy_str8_n(id, SIZE_MAX)};
}

void derive_secret(std::span<const uint8_t, BOOT_SECRET_SIZE> efivar_secret,
                   std::span<const uint8_t, BOOT_SECRET_SIZE> mixin, std::string_view id,
                   std::span<uint8_t, BOOT_SECRET_SIZE> out_secret) {
  wiped_sha256 hash;
  hash.add(DERIVE_LABEL, sizeof(DERIVE_LABEL) - 1);
  hash.add(efivar_secret.data(), efivar_secret.size());
  hash.add(mixin.data(), mixin.size());
  uint8_t length[8];
  uint64_t n = id.size();
  for (size_t i = 0; i < sizeof(length); i++)
    length[i] = static_cast<uint8_t>(n >> (8 * i));
  hash.add(length, sizeof(length));
  hash.add(id.data(), id.size());
  sha256_finish_digest(&hash.ctx, out_secret.data());
}

efi_status prepare_boot_secret(efi_loaded_image_protocol* loaded_image, const located_section& osrel,
                               std::span<uint8_t, BOOT_SECRET_SIZE> out_secret) {
  stub_assert(loaded_image);
  if (!loaded_image->DeviceHandle)
    return EFI_SUCCESS;

  file_owner root;
  efi_status s = open_volume_root(loaded_image->DeviceHandle, &root);
  if (s != EFI_SUCCESS)
    return s;

  random_seed_table* seed_table = nullptr;
  s = random_seed_find_table(&seed_table);
  if (s != EFI_SUCCESS)
    return s;

  secret_bytes efivar_secret;
  s = acquire_efivar_secret(seed_table, efivar_secret.span());
  if (s != EFI_SUCCESS)
    return s;

  secret_bytes mixin;
  s = acquire_secret_mixin(root.get(), seed_table, mixin.span());
  if (s != EFI_SUCCESS)
    return s;

  std::span<const char> osrel_text;
  if (osrel.memory_size != 0)
    osrel_text = std::span<const char>(static_cast<const char*>(loaded_image->ImageBase) + osrel.memory_offset,
                                       static_cast<size_t>(osrel.memory_size));
  pool_ptr<char> id = pick_id(osrel_text);

  derive_secret(efivar_secret.bytes, mixin.bytes, std::string_view(id.get(), strlen8(id.get())), out_secret);
  return EFI_SUCCESS;
}
