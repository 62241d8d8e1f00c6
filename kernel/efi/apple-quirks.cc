// Apple firmware's device properties and its set-OS protocol.

#include "kernel/efi/apple-quirks.h"

#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/efi-owner.h"
#include "kernel/efi/extra-data-chain.h"
#include "kernel/efi/smbios.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/protocol/apple-properties.h"
#include "platform/efi/protocol/apple-set-os.h"
#include "platform/efi/status.h"
#include "platform/smbios.h"

namespace {

constexpr uint8_t SMBIOS_TYPE_SYSTEM = 1;
constexpr uint8_t SMBIOS_TYPE_END = 127;
constexpr size_t SMBIOS_HEADER = 4;
// The product name's string number sits at offset 5 of the system record.
constexpr size_t SYSTEM_PRODUCT_NAME_OFFSET = 5;
constexpr size_t SYSTEM_RECORD_MIN = SYSTEM_PRODUCT_NAME_OFFSET + 1;

constexpr size_t ENTRY_POINT_SIZE = sizeof(smbios_entry_point);
constexpr size_t INTERMEDIATE_OFFSET = 16;
constexpr size_t INTERMEDIATE_CHECKSUMMED = 15;

// Inline names: the image allows no pointers in static data.
struct machine_name {
  char text[15];
};
constexpr machine_name SET_OS_MACHINES[] = {
    {"MacBookPro11,3"}, {"MacBookPro11,5"}, {"MacBookPro13,3"}, {"MacBookPro14,3"},
    {"MacBookPro15,1"}, {"MacBookPro15,3"}, {"MacBookPro16,1"}, {"MacBookPro16,4"},
};

uint8_t byte_sum(byte_span bytes) {
  uint8_t sum = 0;
  for (size_t i = 0; i < bytes.size; i++)
    sum = static_cast<uint8_t>(sum + bytes.data[i]);
  return sum;
}

bool text_equal(const char* a, const char* b) {
  size_t n = boot_strlen(b);
  return boot_strlen(a) == n && boot_strncmp(a, b, n) == 0;
}

bool machine_listed(const char* product) {
  for (const machine_name& m : SET_OS_MACHINES)
    if (text_equal(product, m.text))
      return true;
  return false;
}

// Moves past the string set after a formatted area: up to and past its double NUL (a set with
// no strings is the double NUL itself).
bool skip_string_set(byte_reader* r) {
  uint8_t previous = 0xff;
  for (;;) {
    uint8_t c = r->u8();
    if (!r->ok())
      return false;
    if (c == 0 && previous == 0)
      return true;
    previous = c;
  }
}

const char* product_name_from_table() {
  const void* entry = firmware_config_table(SMBIOS_TABLE_GUID);
  if (!entry)
    return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(entry);
  // The checksum covers the entry point's own length, which may exceed the structure's.
  size_t length = bytes[5] > ENTRY_POINT_SIZE ? bytes[5] : ENTRY_POINT_SIZE;
  uint32_t address = 0;
  uint16_t table_length = 0;
  if (!smbios_entry_point_table({bytes, length}, &address, &table_length))
    return nullptr;
  return smbios_product_name_in({static_cast<const uint8_t*>(physical_to_pointer(address)), table_length});
}

// The system product name: from the SMBIOS protocol's system record, or from the table when the
// protocol has no such record.
const char* product_name() {
  const efi_smbios_table_header* record = smbios_record_of_type(SMBIOS_TYPE_SYSTEM);
  if (!record)
    return product_name_from_table();
  if (record->Length < SYSTEM_RECORD_MIN)
    return nullptr;
  return smbios_record_string(record, reinterpret_cast<const uint8_t*>(record) + SYSTEM_PRODUCT_NAME_OFFSET);
}

}  // namespace

bool smbios_entry_point_table(byte_span entry_point, uint32_t* out_address, uint16_t* out_length) {
  byte_reader r{entry_point};
  byte_span anchor = r.take(4);
  r.skip(1);
  uint8_t length = r.u8();
  r.seek(INTERMEDIATE_OFFSET);
  byte_span intermediate = r.take(5);
  r.skip(1);
  uint16_t table_length = r.u16();
  uint32_t table_address = r.u32();
  if (!r.ok() || boot_strncmp(reinterpret_cast<const char*>(anchor.data), "_SM_", 4) != 0 ||
      boot_strncmp(reinterpret_cast<const char*>(intermediate.data), "_DMI_", 5) != 0)
    return false;
  byte_span checksummed = entry_point.sub(0, length);
  if (checksummed.size != length || byte_sum(checksummed) != 0)
    return false;
  if (byte_sum(entry_point.sub(INTERMEDIATE_OFFSET, INTERMEDIATE_CHECKSUMMED)) != 0)
    return false;
  *out_address = table_address;
  *out_length = table_length;
  return true;
}

const char* smbios_product_name_in(byte_span table) {
  byte_reader r{table};
  while (r.remaining() >= SMBIOS_HEADER) {
    size_t start = r.position();
    uint8_t type = r.u8();
    uint8_t length = r.u8();
    if (type == SMBIOS_TYPE_END)
      return nullptr;
    if (type == SMBIOS_TYPE_SYSTEM) {
      // Too short a system record has no product-name byte to read.
      if (length < SYSTEM_RECORD_MIN)
        return nullptr;
      byte_span record = table.from(start);
      if (record.size < length)
        return nullptr;
      return smbios_record_string_in(record, record.data[SYSTEM_PRODUCT_NAME_OFFSET]);
    }
    if (length < SMBIOS_HEADER)
      return nullptr;
    r.seek(start + length);
    if (!skip_string_set(&r))
      return nullptr;
  }
  return nullptr;
}

void apple_properties_attach(boot_param_page* page) {
  void* found = nullptr;
  if (efi_locate_protocol(APPLE_PROPERTIES_PROTOCOL_GUID, &found) != EFI_SUCCESS || !found)
    return;
  auto* properties = static_cast<apple_properties_protocol*>(found);
  if (properties->version != APPLE_PROPERTIES_VERSION) {
    stub_log("\0013ERROR: Unsupported properties proto version\n");
    return;
  }
  uint32_t size = 0;
  (void)properties->get_all(properties, nullptr, &size);
  for (int attempt = 0; size != 0 && attempt < APPLE_PROPERTIES_TRIES; attempt++) {
    void* block = nullptr;
    if (efi_allocate_pool(EfiLoaderData, sizeof(extra_data_node) + size, &block) != EFI_SUCCESS) {
      stub_log("\0013ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    pool_ptr<extra_data_node> node{static_cast<extra_data_node*>(block)};
    efi_status s = properties->get_all(properties, node.get() + 1, &size);
    if (s == EFI_BUFFER_TOO_SMALL)
      continue;
    // A failed read leaves no blob worth handing on.
    if (efi_status_is_error(s))
      return;
    node.get()->next = 0;
    node.get()->type = EXTRA_DATA_DEVICE_PROPERTIES;
    node.get()->length = size;
    extra_data_node* tail = extra_data_chain_tail(page);
    // The node belongs to the kernel proper from here on.
    extra_data_chain_link(page, tail, node.release());
    return;
  }
}

void apple_set_os_apply() {
  // The set-OS protocol is called in the 64-bit layout only.
  if (efi_state.firmware_is_32bit)
    return;
  const char* product = product_name();
  if (!product || !machine_listed(product))
    return;
  void* found = nullptr;
  if (efi_locate_protocol(APPLE_SET_OS_PROTOCOL_GUID, &found) != EFI_SUCCESS || !found)
    return;
  auto* set_os = static_cast<apple_set_os_protocol*>(found);
  if (set_os->version >= 2 && set_os->set_os_vendor("Apple Inc.") != EFI_SUCCESS)
    stub_log("\0013ERROR: Failed to set OS vendor via apple_set_os\n");
  if (set_os->version != 0 && set_os->set_os_version("Mac OS X 10.9") != EFI_SUCCESS)
    stub_log("\0013ERROR: Failed to set OS version via apple_set_os\n");
}

void apple_quirks_apply(boot_param_page* page) {
  // The properties protocol's 32-bit layout needs calls into 32-bit firmware, which this image
  // does not make.
  if (!efi_state.firmware_is_32bit)
    apple_properties_attach(page);
  apple_set_os_apply();
}
