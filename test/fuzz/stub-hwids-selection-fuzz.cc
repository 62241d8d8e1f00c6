// Choosing ".dtbauto" and ".efifw" by hardware ID in a loaded image whose ".hwids" table and
// blobs come from the input. The machine has no SMBIOS and no EDID, so its panel-based IDs are
// zero and a table can name them. Whatever the bytes, a chosen section is one of the candidates
// and lies inside the image, and every allocation is given back.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/boot/chid.h"
#include "src/boot/pe.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/console.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/handles.h"
#include "test/fake-firmware/memory.h"
#include "test/unit/builders/stub-pe-builder.h"

namespace {

// Five pieces: the table and four blobs, each a length byte (times 4) and that many bytes.
constexpr const char* PIECES[] = {".hwids", ".dtbauto", ".dtbauto", ".efifw", ".efifw"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  fake_memory memory;
  fake_console console;
  fake_handles handles;
  fake_config_tables tables;
  memory.install(fw);
  console.install(fw);
  handles.install(fw);
  tables.install(fw);
  stub_binding scope{fw};
  chid_smbios_cache = {};

  pe_builder_image image;
  size_t at = 0;
  for (const char* name : PIECES) {
    const size_t length = at < size ? size_t{data[at]} * 4 : 0;
    at++;
    const size_t taken = at < size ? std::min(length, size - at) : 0;
    pe_builder_section s;
    s.name = name;
    s.data.assign(data + (at < size ? at : size), data + (at < size ? at : size) + taken);
    s.data.resize(length == 0 ? 1 : length, 0);
    image.sections.push_back(std::move(s));
    at += taken;
  }
  const std::vector<uint8_t> built = pe_builder_build_loaded(image);
  const std::vector<uint8_t> loaded(built.begin(), built.end());  // exactly sized for ASan
  const std::vector<pe_section_header> headers = pe_builder_headers(image);

  located_section found[UKI_SECTION_COUNT] = {};
  if (pe_memory_locate_sections(loaded, found) != EFI_SUCCESS)
    __builtin_trap();  // the builder's headers are always good
  for (size_t which : {UKI_SECTION_DTBAUTO, UKI_SECTION_EFIFW}) {
    const located_section& f = found[which];
    if (f.memory_size == 0)
      continue;
    if (f.memory_offset + f.memory_size > loaded.size())
      __builtin_trap();
    bool candidate = false;
    for (size_t i = 1; i < headers.size(); i++)
      candidate |= headers[i].VirtualAddress == f.memory_offset &&
                   pe_section_name_equal(reinterpret_cast<const char*>(headers[i].Name), uki_section_names[which]);
    if (!candidate)
      __builtin_trap();
  }
  if (memory.live_pool() != 0 || memory.live_pages() != 0)
    __builtin_trap();
  return 0;
}
