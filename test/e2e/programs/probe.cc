// Test probe: stands in for the kernel in ".kivar" and reports on the serial port what it was
// handed, one record per line, then returns (or leaves through Exit with) the status its load
// options ask for. Records, in this order:
//
//   PROBE: begin
//   PROBE: load-options present=<0|1> size=<LoadOptionsSize> data=<hex of those bytes>
//   PROBE: loaded-image image-base=0x<16> image-size=0x<16> file-path=<hex, end node included,
//          or "none"> load-options-size=<n>
//   PROBE: initrd status=0x<16> [size=<n> sha256=<hex>]   (the LoadFile2 initrd of the vendor
//          media path; the size and hash only when it was read)
//   PROBE: initrd-bytes offset=<n> data=<hex>              (the initrd in pieces, when small)
//   PROBE: cpio-member archive=<n> name=<hex> mode=0x<8> size=<n> sha256=<hex>
//   PROBE: cpio-end archives=<n> members=<n> offset=<n> status=<ok|truncated|not-cpio|bad-field|bad-name>
//   PROBE: variable name=<hex of the UTF-16 name> attributes=0x<8> value=<hex>
//   PROBE: system-table vendor=<hex of the UTF-16 FirmwareVendor, no NUL>
//          firmware-revision=0x<8> revision=0x<8>
//   PROBE: configuration-table guid=<xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx>
//   PROBE: devicetree present=0   or   PROBE: devicetree present=1 address=0x<16>
//          memory-type=<n|none> totalsize=<n> data=<hex of totalsize bytes>
//          (the first devicetree table; the memory type of the map entry that holds it)
//   PROBE: smbios-table entry=<64|32> size=<n> data=<hex>  (after the configuration-table record
//          of each SMBIOS entry point: the structure table it names, up to its size bound)
//   PROBE: random-seed-table size=<n> [sha256=<hex>]      (after its configuration-table record;
//          the hash of the seed bytes, never the bytes, and only for a size up to 512)
//   PROBE-TCG2LOG: / PROBE-TCG2EVENT: / PROBE-PCR:          (as the launcher's TPM records)
//   PROBE: return status=0x<16>   or   PROBE: exit status=0x<16>
//   PROBE: done
//   PROBE: error=<what> status=0x<16>                      (each fault of the probe itself)
//
// The status: the last load-options word "probe-status=0x<hex>" (EFI_SUCCESS without one); a
// word "probe-exit" makes the probe call Exit with it instead of returning. A word "probe-hold"
// makes it wait 30 s after "done", so that the screen can be looked at while it still runs.
//
// A boot secret never reaches the console: the value of "LoaderBootSecret" is reported as its
// SHA-256, and an initrd that carries the secret's archive member is not shown byte by byte.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/efi/boot-services.h"
#include "platform/efi/device-path.h"
#include "platform/efi/devicetree.h"
#include "platform/efi/initrd-media.h"
#include "platform/efi/protocol/load-file2.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/random-seed-table.h"
#include "platform/efi/runtime-services.h"
#include "platform/efi/status.h"
#include "platform/efi/system-table.h"
#include "platform/smbios.h"
#include "test/common/sha256-oneshot.h"
#include "test/e2e/programs/program-util.h"

extern const char PROGRAM_TAG[] = "PROBE";

namespace {

// Every variable whose name begins with "Loader" or "Stub" lives under this vendor.
inline constexpr efi_guid LOADER_VENDOR_GUID = {
    0x4a67b082, 0x0a4c, 0x41cf, {0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f}};

// Bounds on what the probe reads and prints: larger means a broken producer.
constexpr size_t LOAD_OPTIONS_MAX = 64 << 10;
constexpr size_t DEVICE_PATH_MAX = 4096;
constexpr size_t INITRD_HEX_MAX = 64 << 10;  // the whole initrd in hex up to this size
constexpr size_t INITRD_HEX_CHUNK = 1024;    // bytes per initrd-bytes record
constexpr size_t VARIABLE_NAME_UNITS = 512;
constexpr std::u16string_view SECRET_VARIABLE = u"LoaderBootSecret";
constexpr size_t VARIABLE_MAX = 64 << 10;
constexpr size_t VARIABLE_WALK_MAX = 4096;
constexpr size_t DEVICETREE_MAX = 64 << 10;
constexpr size_t SMBIOS_TABLE_MAX = 64 << 10;
constexpr size_t MEMORY_MAP_SPARE_DESCRIPTORS = 16;
constexpr size_t CPIO_HEADER_SIZE = 110;
constexpr size_t CPIO_FIELDS = 13;
constexpr size_t CPIO_MODE_FIELD = 1, CPIO_FILESIZE_FIELD = 6, CPIO_NAMESIZE_FIELD = 11;
constexpr char CPIO_MAGIC[] = "070701";
constexpr char CPIO_TRAILER[] = "TRAILER!!!";

// Arrays, not views: a view held in a static would need a base relocation.
constexpr char16_t STATUS_WORD[] = u"probe-status=";
constexpr char16_t EXIT_WORD[] = u"probe-exit";
constexpr char16_t HOLD_WORD[] = u"probe-hold";

void sha256_digest(std::span<const uint8_t> data, uint8_t out[32]) {
  test_sha256(data.data(), data.size(), out);
}

void put_sha256(std::span<const uint8_t> data) {
  uint8_t digest[32];
  sha256_digest(data, digest);
  put_hex(digest);
}

// ---------------------------------------------------------------------------------------------
// Load options and loaded image

// The load options as UTF-16 up to their first NUL (they are not promised to have one).
std::u16string_view options_text(const efi_loaded_image_protocol* li) {
  if (!li->LoadOptions || li->LoadOptionsSize < sizeof(char16_t) || li->LoadOptionsSize > LOAD_OPTIONS_MAX)
    return {};
  const auto* units = static_cast<const char16_t*>(li->LoadOptions);
  size_t n = 0;
  while (n < li->LoadOptionsSize / sizeof(char16_t) && units[n])
    n++;
  return {units, n};
}

bool report_load_options(const efi_loaded_image_protocol* li) {
  if (li->LoadOptionsSize > LOAD_OPTIONS_MAX)
    return report_error("load-options-too-long", EFI_BAD_BUFFER_SIZE);
  put("PROBE: load-options present=");
  put(li->LoadOptions ? "1" : "0");
  put(" size=");
  put_decimal(li->LoadOptionsSize);
  put(" data=");
  if (li->LoadOptions)
    put_hex({static_cast<const uint8_t*>(li->LoadOptions), li->LoadOptionsSize});
  end_line();
  return true;
}

// The bytes of a device path up to and with its end node; false for a node shorter than its
// header or a path longer than DEVICE_PATH_MAX.
bool device_path_bytes(const efi_device_path_protocol* path, std::span<const uint8_t>* out) {
  const auto* start = reinterpret_cast<const uint8_t*>(path);
  size_t size = 0;
  for (;;) {
    const auto* node = reinterpret_cast<const efi_device_path_protocol*>(start + size);
    const uint16_t length = efi_device_path_node_length(*node);
    if (length < sizeof(efi_device_path_protocol) || length > DEVICE_PATH_MAX - size)
      return false;
    size += length;
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      break;
  }
  *out = {start, size};
  return true;
}

bool report_loaded_image(const efi_loaded_image_protocol* li) {
  std::span<const uint8_t> path;
  if (li->FilePath && !device_path_bytes(li->FilePath, &path))
    return report_error("file-path", EFI_INVALID_PARAMETER);
  put("PROBE: loaded-image image-base=");
  put_hex_number(reinterpret_cast<uintptr_t>(li->ImageBase), 16);
  put(" image-size=");
  put_hex_number(li->ImageSize, 16);
  put(" file-path=");
  if (li->FilePath)
    put_hex(path);
  else
    put("none");
  put(" load-options-size=");
  put_decimal(li->LoadOptionsSize);
  end_line();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Initrd

bool hex_field(const uint8_t* text, uint32_t* out) {
  uint32_t value = 0;
  for (size_t i = 0; i < 8; i++) {
    const uint8_t c = text[i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    value = value << 4 | digit;
  }
  *out = value;
  return true;
}

size_t pad4(size_t offset) {
  return (4 - offset % 4) % 4;
}

// The members of the row of newc archives the initrd is made of. Padding counts from the start
// of each archive; zero words between archives are skipped, as the kernel's unpacker does.
void report_cpio(std::span<const uint8_t> initrd) {
  const uint8_t* bytes = initrd.data();
  const size_t size = initrd.size();
  size_t at = 0, archives = 0, members = 0;
  std::string_view status = "ok";
  while (at < size && status == "ok") {
    if (size - at >= 4 && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 0 && bytes[at + 3] == 0) {
      at += 4;
      continue;
    }
    const size_t start = at;
    archives++;
    for (;;) {
      if (size - at < CPIO_HEADER_SIZE) {
        status = "truncated";
        break;
      }
      if (memcmp(bytes + at, CPIO_MAGIC, 6) != 0) {
        status = "not-cpio";
        break;
      }
      uint32_t fields[CPIO_FIELDS];
      bool fields_ok = true;
      for (size_t i = 0; i < CPIO_FIELDS; i++)
        fields_ok = fields_ok && hex_field(bytes + at + 6 + 8 * i, &fields[i]);
      if (!fields_ok) {
        status = "bad-field";
        break;
      }
      const size_t name_start = at + CPIO_HEADER_SIZE;
      const size_t name_size = fields[CPIO_NAMESIZE_FIELD];
      if (name_size == 0 || name_size > size - name_start) {
        status = "truncated";
        break;
      }
      if (bytes[name_start + name_size - 1] != 0) {
        status = "bad-name";
        break;
      }
      const size_t name_end = name_start + name_size;
      const size_t data_start = name_end + pad4(name_end - start);
      const size_t file_size = fields[CPIO_FILESIZE_FIELD];
      if (data_start > size || file_size > size - data_start) {
        status = "truncated";
        break;
      }
      const size_t data_end = data_start + file_size;
      at = data_end + pad4(data_end - start);
      const std::string_view name{reinterpret_cast<const char*>(bytes + name_start), name_size - 1};
      if (name == CPIO_TRAILER)
        break;
      put("PROBE: cpio-member archive=");
      put_decimal(archives - 1);
      put(" name=");
      put_hex({bytes + name_start, name_size - 1});
      put(" mode=");
      put_hex_number(fields[CPIO_MODE_FIELD], 8);
      put(" size=");
      put_decimal(file_size);
      put(" sha256=");
      put_sha256({bytes + data_start, file_size});
      end_line();
      members++;
    }
  }
  put("PROBE: cpio-end archives=");
  put_decimal(archives);
  put(" members=");
  put_decimal(members);
  put(" offset=");
  put_decimal(at < size ? at : size);
  put(" status=");
  put(status);
  end_line();
}

void put_initrd_status(efi_status s) {
  put("PROBE: initrd ");
  put_status_field("status", s);
}

// The archive member the stub packs the boot secret into, by its name and the name's NUL.
bool holds_boot_secret(std::span<const uint8_t> initrd) {
  constexpr std::string_view NAME{".extra/boot-secret\0", 19};
  if (initrd.size() < NAME.size())
    return false;
  for (size_t at = 0; at + NAME.size() <= initrd.size(); at++)
    if (std::string_view(reinterpret_cast<const char*>(initrd.data()) + at, NAME.size()) == NAME)
      return true;
  return false;
}

// The initrd as a kernel gets it: the handle whose device path is the vendor media path, then
// LoadFile2 twice, for the size and for the bytes.
bool report_initrd() {
  kivar_initrd_media_path media = KIVAR_INITRD_MEDIA;
  auto* remaining = reinterpret_cast<efi_device_path_protocol*>(&media);
  efi_handle handle = nullptr;
  efi_status s = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle);
  efi_load_file2_protocol* load_file = nullptr;
  if (s == EFI_SUCCESS)
    s = BS->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&load_file));
  size_t size = 0;
  if (s == EFI_SUCCESS) {
    s = load_file->LoadFile(load_file, remaining, false, &size, nullptr);
    // A size query that succeeds names an empty initrd; anything else is the answer.
    if (s == EFI_BUFFER_TOO_SMALL)
      s = EFI_SUCCESS;
    else if (s == EFI_SUCCESS)
      s = EFI_END_OF_FILE;
  }
  void* buffer = nullptr;
  if (s == EFI_SUCCESS)
    s = BS->AllocatePool(EfiLoaderData, size, &buffer);
  size_t read = size;
  if (s == EFI_SUCCESS)
    s = load_file->LoadFile(load_file, remaining, false, &read, buffer);
  if (s == EFI_SUCCESS && read != size)
    s = EFI_BAD_BUFFER_SIZE;
  put_initrd_status(s);
  if (s != EFI_SUCCESS) {
    end_line();
    if (buffer)
      BS->FreePool(buffer);
    return true;  // no initrd is a result to report
  }

  const std::span<const uint8_t> initrd{static_cast<const uint8_t*>(buffer), size};
  put(" size=");
  put_decimal(size);
  put(" sha256=");
  put_sha256(initrd);
  end_line();
  if (size <= INITRD_HEX_MAX && !holds_boot_secret(initrd))
    for (size_t offset = 0; offset < size; offset += INITRD_HEX_CHUNK) {
      put("PROBE: initrd-bytes offset=");
      put_decimal(offset);
      put(" data=");
      put_hex(initrd.subspan(offset, size - offset < INITRD_HEX_CHUNK ? size - offset : INITRD_HEX_CHUNK));
      end_line();
    }
  report_cpio(initrd);
  BS->FreePool(buffer);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Variables and configuration tables

bool name_has_prefix(const char16_t* name, std::u16string_view prefix) {
  for (size_t i = 0; i < prefix.size(); i++)
    if (name[i] != prefix[i])
      return false;
  return true;
}

bool report_variable(const char16_t* name, size_t units) {
  uint32_t attributes = 0;
  size_t size = 0;
  efi_status s = ST->RuntimeServices->GetVariable(name, &LOADER_VENDOR_GUID, &attributes, &size, nullptr);
  void* value = nullptr;
  if (s == EFI_BUFFER_TOO_SMALL) {
    if (size > VARIABLE_MAX)
      return report_error("variable-too-large", EFI_BAD_BUFFER_SIZE);
    s = BS->AllocatePool(EfiLoaderData, size, &value);
    if (s == EFI_SUCCESS)
      s = ST->RuntimeServices->GetVariable(name, &LOADER_VENDOR_GUID, &attributes, &size, value);
  }
  bool ok = true;
  if (s != EFI_SUCCESS) {
    ok = report_error("variable-read", s);
  } else {
    put("PROBE: variable name=");
    put_hex({reinterpret_cast<const uint8_t*>(name), units * sizeof(char16_t)});
    put(" attributes=");
    put_hex_number(attributes, 8);
    put(" value=");
    std::span<const uint8_t> bytes{static_cast<const uint8_t*>(value), value ? size : 0};
    if (units == SECRET_VARIABLE.size() && name_has_prefix(name, SECRET_VARIABLE))
      put_sha256(bytes);
    else
      put_hex(bytes);
    end_line();
  }
  if (value)
    BS->FreePool(value);
  return ok;
}

bool report_variables() {
  char16_t name[VARIABLE_NAME_UNITS] = {};
  efi_guid vendor{};
  bool ok = true;
  for (size_t walked = 0;; walked++) {
    if (walked == VARIABLE_WALK_MAX)
      return report_error("variable-walk-too-long", EFI_ABORTED);
    size_t size = sizeof(name);
    efi_status s = ST->RuntimeServices->GetNextVariableName(&size, name, &vendor);
    if (s == EFI_NOT_FOUND)
      return ok;
    if (s != EFI_SUCCESS)
      return report_error("variable-walk", s);
    size_t units = 0;
    while (units < VARIABLE_NAME_UNITS && name[units])
      units++;
    if (units == VARIABLE_NAME_UNITS)
      return report_error("variable-name", EFI_INVALID_PARAMETER);
    if (efi_guid_equal(vendor, LOADER_VENDOR_GUID) &&
        (name_has_prefix(name, u"Stub") || name_has_prefix(name, u"Loader")))
      ok = report_variable(name, units) && ok;
  }
}

void report_random_seed_table(const random_seed_table* table) {
  put("PROBE: random-seed-table size=");
  put_decimal(table->size);
  if (table->size <= RANDOM_SEED_TABLE_MAX_SIZE) {
    put(" sha256=");
    put_sha256({table->seed, table->size});
  }
  end_line();
}

void report_system_table() {
  put("PROBE: system-table vendor=");
  const char16_t* vendor = ST->FirmwareVendor;
  size_t units = 0;
  while (vendor && vendor[units] != 0)
    units++;
  put_hex({reinterpret_cast<const uint8_t*>(vendor), units * sizeof(char16_t)});
  put(" firmware-revision=");
  put_hex_number(ST->FirmwareRevision, 8);
  put(" revision=");
  put_hex_number(ST->Hdr.Revision, 8);
  end_line();
}

// The structure table an entry point names, as bytes; the walk over it is the test's.
void report_smbios_table(const void* entry_point, bool bits64) {
  uint64_t address = 0;
  size_t size = 0;
  if (bits64) {
    smbios3_entry_point e;
    memcpy(&e, entry_point, sizeof e);
    address = e.table_address;
    size = e.table_max_size;
  } else {
    smbios_entry_point e;
    memcpy(&e, entry_point, sizeof e);
    address = e.table_address;
    size = e.table_length;
  }
  if (size > SMBIOS_TABLE_MAX || address == 0) {
    report_error("smbios-table-bounds", EFI_BAD_BUFFER_SIZE);
    return;
  }
  put("PROBE: smbios-table entry=");
  put(bits64 ? "64" : "32");
  put(" size=");
  put_decimal(size);
  put(" data=");
  put_hex({reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address)), size});
  end_line();
}

void report_configuration_tables() {
  for (size_t i = 0; i < ST->NumberOfTableEntries; i++) {
    const efi_configuration_table& entry = ST->ConfigurationTable[i];
    put("PROBE: configuration-table guid=");
    put_guid(entry.VendorGuid);
    end_line();
    if (efi_guid_equal(entry.VendorGuid, RANDOM_SEED_TABLE_GUID) && entry.VendorTable)
      report_random_seed_table(static_cast<const random_seed_table*>(entry.VendorTable));
    if (efi_guid_equal(entry.VendorGuid, SMBIOS3_TABLE_GUID) && entry.VendorTable)
      report_smbios_table(entry.VendorTable, true);
    if (efi_guid_equal(entry.VendorGuid, SMBIOS_TABLE_GUID) && entry.VendorTable)
      report_smbios_table(entry.VendorTable, false);
  }
}

// The memory type of the map entry that holds address; false when none does.
bool memory_type_at(uint64_t address, uint32_t* out_type) {
  size_t size = 0, key = 0, descriptor_size = 0;
  uint32_t version = 0;
  efi_status s = BS->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
  if (s != EFI_BUFFER_TOO_SMALL || descriptor_size < sizeof(efi_memory_descriptor))
    return report_error("memory-map-size", s);
  size += MEMORY_MAP_SPARE_DESCRIPTORS * descriptor_size;
  void* buffer = nullptr;
  s = BS->AllocatePool(EfiLoaderData, size, &buffer);
  if (s != EFI_SUCCESS)
    return report_error("memory-map-allocate", s);
  s = BS->GetMemoryMap(&size, static_cast<efi_memory_descriptor*>(buffer), &key, &descriptor_size, &version);
  bool found = false;
  for (size_t offset = 0; s == EFI_SUCCESS && offset + descriptor_size <= size; offset += descriptor_size) {
    efi_memory_descriptor d;
    memcpy(&d, static_cast<const uint8_t*>(buffer) + offset, sizeof d);
    if (address >= d.PhysicalStart && address - d.PhysicalStart < d.NumberOfPages * EFI_PAGE_SIZE) {
      *out_type = d.Type;
      found = true;
      break;
    }
  }
  BS->FreePool(buffer);
  if (s != EFI_SUCCESS)
    return report_error("memory-map", s);
  return found;
}

void report_devicetree() {
  const uint8_t* blob = nullptr;
  for (size_t i = 0; i < ST->NumberOfTableEntries && !blob; i++)
    if (efi_guid_equal(ST->ConfigurationTable[i].VendorGuid, DEVICETREE_TABLE_GUID))
      blob = static_cast<const uint8_t*>(ST->ConfigurationTable[i].VendorTable);
  if (!blob) {
    put("PROBE: devicetree present=0");
    end_line();
    return;
  }
  byte_reader header{{blob, sizeof(fdt_header)}};
  header.take(4);
  const uint64_t totalsize = header.big(4);
  if (totalsize < sizeof(fdt_header) || totalsize > DEVICETREE_MAX) {
    report_error("devicetree-size", EFI_BAD_BUFFER_SIZE);
    return;
  }
  const auto address = reinterpret_cast<uintptr_t>(blob);
  uint32_t type = 0;
  const bool typed = memory_type_at(address, &type);
  put("PROBE: devicetree present=1 address=");
  put_hex_number(address, 16);
  put(" memory-type=");
  if (typed)
    put_decimal(type);
  else
    put("none");
  put(" totalsize=");
  put_decimal(totalsize);
  put(" data=");
  put_hex({blob, static_cast<size_t>(totalsize)});
  end_line();
}

// ---------------------------------------------------------------------------------------------
// The status to hand back

struct probe_ending {
  efi_status status;
  bool exit;
  bool ok;
  bool hold = false;
};

bool parse_hex_status(std::u16string_view text, efi_status* out) {
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X'))
    text.remove_prefix(2);
  if (text.empty() || text.size() > 16)
    return false;
  efi_status value = 0;
  for (char16_t c : text) {
    uint64_t digit = 0;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      return false;
    value = value << 4 | digit;
  }
  *out = value;
  return true;
}

probe_ending ending_from_options(std::u16string_view options) {
  probe_ending ending{EFI_SUCCESS, false, true};
  while (!options.empty()) {
    size_t end = 0;
    while (end < options.size() && options[end] != u' ')
      end++;
    const std::u16string_view word{options.data(), end};
    options.remove_prefix(end < options.size() ? end + 1 : end);
    // No substr: its range check would need the library's exception code.
    const std::u16string_view status_word{STATUS_WORD};
    if (word == std::u16string_view{EXIT_WORD}) {
      ending.exit = true;
    } else if (word == std::u16string_view{HOLD_WORD}) {
      ending.hold = true;
    } else if (word.size() >= status_word.size() &&
               std::u16string_view{word.data(), status_word.size()} == status_word) {
      if (!parse_hex_status({word.data() + status_word.size(), word.size() - status_word.size()}, &ending.status)) {
        ending.ok = report_error("bad-probe-status", EFI_INVALID_PARAMETER);
        ending.status = EFI_INVALID_PARAMETER;
      }
    }
  }
  return ending;
}

}  // namespace

extern "C" efi_status EFIAPI efi_main(efi_handle image, efi_system_table* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  // Records start on a line of their own, whatever was printed last.
  end_line();
  put("PROBE: begin");
  end_line();

  efi_loaded_image_protocol* li = nullptr;
  efi_status s = BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&li));
  probe_ending ending{EFI_SUCCESS, false, true};
  if (s != EFI_SUCCESS || !li) {
    report_error("loaded-image", s);
  } else {
    report_load_options(li);
    report_loaded_image(li);
    ending = ending_from_options(options_text(li));
  }
  report_initrd();
  report_variables();
  report_system_table();
  report_configuration_tables();
  report_devicetree();
  report_tpm("PROBE-");

  put(ending.exit ? "PROBE: exit " : "PROBE: return ");
  put_status_field("status", ending.status);
  end_line();
  put("PROBE: done");
  end_line();
  if (ending.hold)
    BS->Stall(30 * 1000 * 1000);
  if (ending.exit)
    BS->Exit(image, ending.status, 0, nullptr);
  return ending.status;
}
