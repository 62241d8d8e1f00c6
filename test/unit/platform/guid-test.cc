// Every GUID of platform/ against its registry text form, written out here by hand so that a
// wrong byte in a header cannot be checked against itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "platform/efi/device-path.h"
#include "platform/efi/devicetree.h"
#include "platform/efi/dxe-services.h"
#include "platform/efi/gpt.h"
#include "platform/efi/image-security.h"
#include "platform/efi/initrd-media.h"
#include "platform/efi/protocol/apple-properties.h"
#include "platform/efi/protocol/apple-set-os.h"
#include "platform/efi/protocol/block-io.h"
#include "platform/efi/protocol/cc-measurement.h"
#include "platform/efi/protocol/console-control.h"
#include "platform/efi/protocol/console-out-device.h"
#include "platform/efi/protocol/device-path-from-text.h"
#include "platform/efi/protocol/device-path-to-text.h"
#include "platform/efi/protocol/disk-io.h"
#include "platform/efi/protocol/edid.h"
#include "platform/efi/protocol/graphics-output.h"
#include "platform/efi/protocol/hii-database.h"
#include "platform/efi/protocol/load-file2.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/memory-acceptance.h"
#include "platform/efi/protocol/memory-attribute.h"
#include "platform/efi/protocol/pci-io.h"
#include "platform/efi/protocol/rng.h"
#include "platform/efi/protocol/security-arch.h"
#include "platform/efi/protocol/shell-parameters.h"
#include "platform/efi/protocol/shim-image-loader.h"
#include "platform/efi/protocol/shim-lock.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/protocol/simple-text-input-ex.h"
#include "platform/efi/protocol/simple-text-output.h"
#include "platform/efi/protocol/smbios.h"
#include "platform/efi/protocol/tcg2.h"
#include "platform/efi/random-seed-table.h"
#include "platform/efi/runtime-services.h"
#include "platform/efi/shim.h"
#include "platform/efi/tcg-event-log.h"
#include "platform/smbios.h"

namespace {

// The registry form: data1-data2-data3-data4[0..1]-data4[2..7], lower-case hex.
std::string guid_text(const efi_guid& guid) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.data1, guid.data2,
                guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5],
                guid.data4[6], guid.data4[7]);
  return text;
}

// The bytes as the firmware stores them: the first three fields little-endian.
std::string guid_wire_hex(const efi_guid& guid) {
  static_assert(sizeof(efi_guid) == 16);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
  std::string hex;
  char pair[3];
  for (size_t i = 0; i < sizeof guid; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    hex += pair;
  }
  return hex;
}

struct GuidCase {
  const char* name;
  const efi_guid& guid;
  const char* text;
};

const GuidCase kGuids[] = {
    {"EFI_LOADED_IMAGE_PROTOCOL_GUID", EFI_LOADED_IMAGE_PROTOCOL_GUID, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
    {"EFI_DEVICE_PATH_PROTOCOL_GUID", EFI_DEVICE_PATH_PROTOCOL_GUID, "09576e91-6d3f-11d2-8e39-00a0c969723b"},
    {"EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID", EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
     "964e5b22-6459-11d2-8e39-00a0c969723b"},
    {"EFI_FILE_INFO_ID", EFI_FILE_INFO_ID, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
    {"EFI_FILE_SYSTEM_INFO_ID", EFI_FILE_SYSTEM_INFO_ID, "09576e93-6d3f-11d2-8e39-00a0c969723b"},
    {"EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID", EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID,
     "387477c2-69c7-11d2-8e39-00a0c969723b"},
    {"EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID", EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID,
     "dd9e7534-7762-4698-8c14-f58517a625aa"},
    {"EFI_LOAD_FILE2_PROTOCOL_GUID", EFI_LOAD_FILE2_PROTOCOL_GUID, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
    {"EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID", EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID,
     "8b843e20-8132-4852-90cc-551a4e4a7f1c"},
    {"EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID", EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
     "05c99a21-c70f-4ad2-8a5f-35df3343f51e"},
    {"EFI_SHELL_PARAMETERS_PROTOCOL_GUID", EFI_SHELL_PARAMETERS_PROTOCOL_GUID, "752f3136-4e16-4fdc-a22a-e5f46812f4ca"},
    {"EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID", EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042a9de-23dc-4a38-96fb-7aded080516a"},
    {"EFI_CONSOLE_CONTROL_PROTOCOL_GUID", EFI_CONSOLE_CONTROL_PROTOCOL_GUID, "f42f7782-012e-4c12-9956-49f94304f721"},
    {"EFI_PCI_IO_PROTOCOL_GUID", EFI_PCI_IO_PROTOCOL_GUID, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"},
    {"EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID", EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, "f4560cf6-40ec-4b4a-a192-bf1d57d0b189"},
    {"EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID", EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID,
     "c5a010fe-38a7-4531-8a4a-0500d2fd1649"},
    {"EFI_EDID_DISCOVERED_PROTOCOL_GUID", EFI_EDID_DISCOVERED_PROTOCOL_GUID, "1c0c34f6-d380-41fa-a049-8ad06c1a66aa"},
    {"EFI_HII_DATABASE_PROTOCOL_GUID", EFI_HII_DATABASE_PROTOCOL_GUID, "ef9fc172-a1b2-4693-b327-6d32fc416042"},
    {"EFI_EDID_ACTIVE_PROTOCOL_GUID", EFI_EDID_ACTIVE_PROTOCOL_GUID, "bd8c1056-9f36-44ec-92a8-a6337f817986"},
    {"EFI_CONSOLE_OUT_DEVICE_GUID", EFI_CONSOLE_OUT_DEVICE_GUID, "d3b36f2c-d551-11d4-9a46-0090273fc14d"},
    {"APPLE_PROPERTIES_PROTOCOL_GUID", APPLE_PROPERTIES_PROTOCOL_GUID, "91bd12fe-f6c3-44fb-a5b7-5122ab303ae0"},
    {"APPLE_SET_OS_PROTOCOL_GUID", APPLE_SET_OS_PROTOCOL_GUID, "c5c5da95-7d5c-45e6-b2f1-3fd52bb10077"},
    {"EFI_RNG_PROTOCOL_GUID", EFI_RNG_PROTOCOL_GUID, "3152bca5-eade-433d-862e-c01cdc291f44"},
    {"EFI_RNG_ALGORITHM_RAW", EFI_RNG_ALGORITHM_RAW, "e43176d7-b6e8-4827-b784-7ffdc4b68561"},
    {"EFI_SECURITY_ARCH_PROTOCOL_GUID", EFI_SECURITY_ARCH_PROTOCOL_GUID, "a46423e3-4617-49f1-b9ff-d1bfa9115839"},
    {"EFI_SECURITY2_ARCH_PROTOCOL_GUID", EFI_SECURITY2_ARCH_PROTOCOL_GUID, "94ab2f58-1438-4ef1-9152-18941a3a0e68"},
    {"SHIM_LOCK_PROTOCOL_GUID", SHIM_LOCK_PROTOCOL_GUID, "605dab50-e046-4300-abb6-3dd810dd8b23"},
    {"SHIM_VENDOR_GUID", SHIM_VENDOR_GUID, "605dab50-e046-4300-abb6-3dd810dd8b23"},
    {"SHIM_IMAGE_LOADER_GUID", SHIM_IMAGE_LOADER_GUID, "1f492041-fadb-4e59-9e57-7cafe73a55ab"},
    {"EFI_IMAGE_SECURITY_DATABASE_GUID", EFI_IMAGE_SECURITY_DATABASE_GUID, "d719b2cb-3d3a-4596-a3bc-dad00e67656f"},
    {"EFI_CERT_SHA256_GUID", EFI_CERT_SHA256_GUID, "c1c41626-504c-4092-aca9-41f936934328"},
    {"EFI_TCG2_PROTOCOL_GUID", EFI_TCG2_PROTOCOL_GUID, "607f766c-7455-42be-930b-e4d76db2720f"},
    {"EFI_CC_MEASUREMENT_PROTOCOL_GUID", EFI_CC_MEASUREMENT_PROTOCOL_GUID, "96751a3d-72f4-41a6-a794-ed5d0e67ae6b"},
    {"EFI_TCG2_FINAL_EVENTS_TABLE_GUID", EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1e2ed096-30e2-4254-bd89-863bbef82325"},
    {"EFI_CC_FINAL_EVENTS_TABLE_GUID", EFI_CC_FINAL_EVENTS_TABLE_GUID, "dd4a4648-2de7-4665-964d-21d9ef5fb446"},
    {"TPM_EVENT_LOG_TABLE_GUID", TPM_EVENT_LOG_TABLE_GUID, "b7799cb0-eca2-4943-9667-1fae07b747fa"},
    {"EFI_SMBIOS_PROTOCOL_GUID", EFI_SMBIOS_PROTOCOL_GUID, "03583ff6-cb36-4940-947e-b9b39f4afaf7"},
    {"SMBIOS_TABLE_GUID", SMBIOS_TABLE_GUID, "eb9d2d31-2d88-11d3-9a16-0090273fc14d"},
    {"SMBIOS3_TABLE_GUID", SMBIOS3_TABLE_GUID, "f2fd1544-9794-4a2c-992e-e5bbcf20e394"},
    {"EFI_DXE_SERVICES_TABLE_GUID", EFI_DXE_SERVICES_TABLE_GUID, "05ad34ba-6f02-4214-952e-4da0398e2bb9"},
    {"EFI_GLOBAL_VARIABLE", EFI_GLOBAL_VARIABLE, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
    {"RANDOM_SEED_TABLE_GUID", RANDOM_SEED_TABLE_GUID, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"},
    {"KIVAR_EFI_INITRD_MEDIA_GUID", KIVAR_EFI_INITRD_MEDIA_GUID, "5568e427-68fc-4f3d-ac74-ca555231cc68"},
    {"EFI_BLOCK_IO_PROTOCOL_GUID", EFI_BLOCK_IO_PROTOCOL_GUID, "964e5b21-6459-11d2-8e39-00a0c969723b"},
    {"EFI_DISK_IO_PROTOCOL_GUID", EFI_DISK_IO_PROTOCOL_GUID, "ce345171-ba0b-11d2-8e4f-00a0c969723b"},
    {"GPT_ESP_GUID", GPT_ESP_GUID, "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"},
    {"DEVICETREE_TABLE_GUID", DEVICETREE_TABLE_GUID, "b1b621d5-f19c-41a5-830b-d9152c69aae0"},
    {"EFI_DT_FIXUP_PROTOCOL_GUID", EFI_DT_FIXUP_PROTOCOL_GUID, "e617d64c-fe08-46da-f4dc-bbd5870c7300"},
};

TEST(PlatformGuid, EachMatchesItsRegistryText) {
  for (const GuidCase& entry : kGuids) {
    EXPECT_EQ(guid_text(entry.guid), entry.text) << entry.name;
  }
}

// A GUID added to a header without a row here would go unchecked.
TEST(PlatformGuid, TableNamesEveryGuidOfThePlatformHeaders) {
  std::set<std::string> listed;
  for (const GuidCase& entry : kGuids) {
    listed.insert(entry.name);
  }
  const std::regex definition(R"(constexpr\s+efi_(?:guid|rng_algorithm)\s+(\w+)\s*=)");
  std::set<std::string> defined;
  for (const auto& file : std::filesystem::recursive_directory_iterator(CORVANE_PLATFORM_DIR)) {
    if (file.path().extension() != ".h") {
      continue;
    }
    std::ifstream in(file.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), definition), end; it != end; ++it) {
      defined.insert((*it)[1].str());
    }
  }
  EXPECT_FALSE(defined.empty());
  EXPECT_EQ(defined, listed);
}

// The text form fixes the memory layout too: a field typed or ordered wrongly shows here.
TEST(PlatformGuid, StoresTheFirstThreeFieldsLittleEndian) {
  EXPECT_EQ(guid_wire_hex(EFI_SECURITY_ARCH_PROTOCOL_GUID), "e32364a41746f149b9ffd1bfa9115839");
  EXPECT_EQ(guid_wire_hex(EFI_LOADED_IMAGE_PROTOCOL_GUID), "a1311b5b6295d2118e3f00a0c969723b");
}

}  // namespace
