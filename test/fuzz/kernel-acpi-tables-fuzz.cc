// The ACPI table walk on arbitrary tables: a root pointer (valid or not) names an XSDT and an
// RSDT whose entries name an affinity table, each built from the input and each in an
// allocation of exactly its stated length, so that any read past a table is caught. Addresses
// are low physical ones mapped onto those allocations.
//
// Input: a flag byte (bit 0: "acpi=rsdt"; bit 1: the pointer's revision 2; bit 2: name the
// pointer through "acpi_rsdp=" instead of the page), the root table's length (u16), the
// affinity table's length (u16), then the bytes of the affinity table's body.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/decompressor/acpi.h"
#include "kernel/decompressor/decompressor-state.h"
#include "platform/boot-params.h"
#include "test/sim-cpu/kernel-memory.h"

namespace {

constexpr size_t HEADER = 5;
constexpr uint64_t RSDP_AT = 0x100000;
constexpr uint64_t XSDT_AT = 0x200000;
constexpr uint64_t RSDT_AT = 0x300000;
constexpr uint64_t SRAT_AT = 0x400000;
constexpr uint64_t OTHER_AT = 0x500000;
constexpr size_t TABLE_HEADER = 36;

void fix_sum(uint8_t* bytes, size_t length, size_t at) {
  bytes[at] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < length; i++)
    sum = static_cast<uint8_t>(sum + bytes[i]);
  bytes[at] = static_cast<uint8_t>(-sum);
}

void set_header(std::vector<uint8_t>& table, const char* signature) {
  std::memcpy(table.data(), signature, 4);
  auto length = static_cast<uint32_t>(table.size());
  std::memcpy(table.data() + 4, &length, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < HEADER)
    return 0;
  uint8_t flags = data[0];
  size_t root_length = TABLE_HEADER + static_cast<size_t>(data[1] | data[2] << 8) % 64;
  size_t srat_length = static_cast<size_t>(data[3] | data[4] << 8) % 0x2000;
  if (srat_length < 8)
    srat_length = 8;

  std::vector<uint8_t> rsdp(36);
  std::memcpy(rsdp.data(), "RSD PTR ", 8);
  rsdp[15] = flags & 2 ? 2 : 0;
  uint32_t rsdt_address = RSDT_AT;
  uint64_t xsdt_address = XSDT_AT;
  std::memcpy(rsdp.data() + 16, &rsdt_address, 4);
  std::memcpy(rsdp.data() + 24, &xsdt_address, 8);
  fix_sum(rsdp.data(), 20, 8);
  fix_sum(rsdp.data(), 36, 32);

  // Both root tables name another table, then the affinity table, and repeat.
  std::vector<uint8_t> xsdt(root_length), rsdt(root_length), other(TABLE_HEADER), srat(srat_length);
  set_header(xsdt, "XSDT");
  set_header(rsdt, "RSDT");
  set_header(other, "FACP");
  for (size_t i = 0; TABLE_HEADER + 8 * i + 8 <= xsdt.size(); i++) {
    uint64_t entry = i % 2 ? SRAT_AT : OTHER_AT;
    std::memcpy(xsdt.data() + TABLE_HEADER + 8 * i, &entry, 8);
  }
  for (size_t i = 0; TABLE_HEADER + 4 * i + 4 <= rsdt.size(); i++) {
    uint32_t entry = i % 2 ? SRAT_AT : OTHER_AT;
    std::memcpy(rsdt.data() + TABLE_HEADER + 4 * i, &entry, 4);
  }
  size_t body = size - HEADER < srat.size() - 8 ? size - HEADER : srat.size() - 8;
  std::memcpy(srat.data() + 8, data + HEADER, body);
  set_header(srat, "SRAT");

  sim_physical_memory memory;
  memory.map(RSDP_AT, rsdp.data(), rsdp.size());
  memory.map(XSDT_AT, xsdt.data(), xsdt.size());
  memory.map(RSDT_AT, rsdt.data(), rsdt.size());
  memory.map(SRAT_AT, srat.data(), srat.size());
  memory.map(OTHER_AT, other.data(), other.size());

  boot_param_page page{};
  std::string cmdline = flags & 1 ? "acpi=rsdt" : "";
  if (flags & 4)
    cmdline += " acpi_rsdp=0x100000";
  else
    page.acpi_root_pointer = RSDP_AT;
  page.setup_header.cmdline_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmdline.c_str()));
  page.cmdline_address_high = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmdline.c_str()) >> 32);
  decompressor_state = {};
  decompressor_state.active_boot_param_page = &page;

  int count = count_immovable_ranges();
  if (count < 0 || count >= IMMOVABLE_RANGE_MAX)
    __builtin_trap();
  for (int i = 0; i < count; i++)
    if (immovable_ranges[i].size == 0)
      __builtin_trap();
  decompressor_state = {};
  return 0;
}
