// The random seed refresh over an arbitrary previous seed table and seed file, with the firmware's
// entropy, Secure Boot, the token and the volume's faults chosen by the input. A table whose size
// field is beyond what the stub reads is only its size field, followed by an unmapped page.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "src/boot/efi-efivars.h"
#include "src/boot/random-seed.h"
#include "src/boot/util.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/clock.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/file-system.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/handles.h"
#include "test/fake-firmware/memory.h"
#include "test/fake-firmware/rng.h"
#include "test/fake-firmware/variables.h"
#include "test/sim-cpu/stub-cpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // flags, table size field (u32), file write limit (u16), then the table's seed and the file.
  if (size < 7)
    return 0;
  uint8_t flags = data[0];
  uint32_t table_size = 0;
  std::memcpy(&table_size, data + 1, sizeof(table_size));
  uint16_t write_limit = static_cast<uint16_t>(data[5] | data[6] << 8);
  std::span<const uint8_t> rest(data + 7, size - 7);

  fake_firmware fw;
  fake_memory memory;
  memory.install(fw);
  fake_handles handles;
  handles.install(fw);
  fake_variables variables;
  variables.install(fw);
  fake_config_tables tables;
  tables.install(fw);
  fake_clock clock;
  clock.install(fw);
  fake_rng rng;
  fake_file_system esp;
  stub_binding scope{fw};
  stub_sim_cpu cpu;

  if (flags & 0x01)
    rng.install(handles);
  if (flags & 0x02)
    variables.put(EFI_GLOBAL_VARIABLE, u"SecureBoot", {1}, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  if (flags & 0x04)
    variables.put(LOADER_VENDOR_GUID, u"LoaderSystemToken", std::vector<uint8_t>(32 + (flags >> 6), 0x5a),
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  esp.writable = !(flags & 0x08);
  esp.volume_read_only = flags & 0x10;
  if (flags & 0x20)
    clock.count_status = EFI_DEVICE_ERROR;

  if (table_size <= RANDOM_SEED_TABLE_MAX_SIZE) {
    // A table the stub reads, wipes and frees: a pool block of exactly the size it claims.
    size_t seed = table_size < rest.size() ? table_size : rest.size();
    void* block = nullptr;
    BS->AllocatePool(EfiACPIReclaimMemory, sizeof(random_seed_table) + table_size, &block);
    auto* table = static_cast<random_seed_table*>(block);
    table->size = table_size;
    std::memset(table->seed, 0, table_size);
    std::memcpy(table->seed, rest.data(), seed);
    tables.add(RANDOM_SEED_TABLE_GUID, table);
    rest = rest.subspan(seed);
  } else {
    uint8_t field[4];
    std::memcpy(field, &table_size, sizeof(field));
    tables.add(RANDOM_SEED_TABLE_GUID, tables.place(field));
  }
  if (!rest.empty()) {
    fake_fs_node& file = esp.add_file(u"\\loader\\random-seed", std::vector<uint8_t>(rest.begin(), rest.end()));
    if (write_limit != 0)
      file.write_limit = write_limit;
  }

  efi_file_protocol* root = nullptr;
  if (esp.proto.OpenVolume(&esp.proto, &root) != EFI_SUCCESS)
    __builtin_trap();
  (void)process_random_seed(root);
  root->Close(root);
  if (esp.live_handles() != 0 || memory.bad_frees != 0)
    __builtin_trap();

  // Whatever table is installed now is the kernel's; a table the refresh did not replace is freed
  // here so that the accounting sees only what the refresh leaked.
  void* installed = tables.find(RANDOM_SEED_TABLE_GUID);
  if (installed && memory.pool.count(installed))
    BS->FreePool(installed);
  return 0;
}
