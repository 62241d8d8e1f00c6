// The SMBIOS structure walk, lookups by type, strings and OEM strings over a table of arbitrary
// bytes. The table ends at an unmapped page, so any read past it faults.

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/boot/efi-log.h"
#include "src/boot/smbios.h"
#include "src/boot/util.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/memory.h"
#include "test/sim-cpu/stub-cpu.h"
#include "test/unit/builders/stub-smbios-builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  fake_firmware fw;
  fake_memory memory;
  memory.install(fw);
  fake_config_tables tables;
  tables.install(fw);
  stub_binding scope{fw};
  stub_sim_cpu cpu;

  // The first byte picks the entry point; the rest is the structure table.
  std::span<const uint8_t> table(data + 1, size - 1);
  if (table.size() > UINT16_MAX)
    table = table.first(UINT16_MAX);
  install_smbios(tables, table, data[0] & 1 ? smbios_entry::bits32 : smbios_entry::bits64);

  // The measurement walk: every structure up to the end-of-table one.
  std::span<const uint8_t> rest = smbios_locate_table();
  while (rest.size() > 3 && rest[0] != SMBIOS_TYPE_END_OF_TABLE) {
    auto next = smbios_next_structure(rest);
    if (!next)
      break;
    if (next->size() >= rest.size())
      __builtin_trap();  // no progress
    rest = *next;
  }

  for (uint8_t type : {SMBIOS_TYPE_SYSTEM_INFORMATION, SMBIOS_TYPE_BASEBOARD_INFORMATION, SMBIOS_TYPE_OEM_STRINGS}) {
    std::span<const uint8_t> s = smbios_find_by_type(type, 0);
    if (s.empty())
      continue;
    for (size_t n = 0; n < 8; n++)
      (void)chid_smbios_string(smbios_get_string(s, n));
  }

  (void)chid_smbios_string(smbios_find_oem_string(SMBIOS_LOG_LEVEL_PREFIX));
  (void)chid_smbios_string(smbios_find_oem_string("io.corvane.stub.kernel-cmdline-extra="));
  (void)chid_smbios_string(smbios_find_oem_string(""));

  // No console is installed, so a warning is dropped; the level must stay a level.
  max_log_level = LOG_INFO;
  log_set_max_level_from_smbios();
  if (max_log_level < LOG_EMERG || max_log_level > LOG_DEBUG)
    __builtin_trap();
  max_log_level = LOG_INFO;

  if (memory.live_pool() != 0)
    __builtin_trap();
  return 0;
}
