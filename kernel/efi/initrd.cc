// Initrd roads in order: the LoadFile2 service on KIVAR_INITRD_MEDIA first; only when no such
// service exists, the files of "initrd=" options. What either yields is measured and published.

#include "kernel/efi/initrd.h"

#include <utility>

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/efi-owner.h"
#include "kernel/efi/load-options.h"
#include "kernel/efi/measure.h"
#include "kernel/efi/page-allocation.h"
#include "kernel/efi/stub-log.h"
#include "kernel/efi/stub-options.h"
#include "platform/arith.h"
#include "platform/efi/protocol/load-file2.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/status.h"

namespace {

constexpr char16_t INITRD_OPTION_NAME[] = u"initrd=";
constexpr size_t INITRD_OPTION_NAME_BYTES = sizeof(INITRD_OPTION_NAME) - sizeof(char16_t);
// Room GetInfo gets for the file information and its name.
constexpr size_t FILE_INFO_BUFFER_SIZE = 592;
// Text of a media file-path node kept as the name: at most this many bytes, so that the NUL
// after it always fits the name buffer.
constexpr size_t FILE_PATH_NODE_TEXT_MAX = (INITRD_FILE_NAME_UNITS - 1) * sizeof(char16_t);

uint16_t unit_at(const uint8_t* p, size_t index) {
  return static_cast<uint16_t>(p[2 * index] | p[2 * index + 1] << 8);
}

bool ends_file_name(uint16_t unit) {
  return unit == 0 || unit == '\n' || unit == ' ';
}

bool name_matches_at(const uint8_t* options, size_t position, const char16_t* name, size_t name_units) {
  for (size_t k = 0; k < name_units; k++) {
    if (unit_at(options, position + k) != name[k])
      return false;
  }
  return true;
}

// What either road loaded: the pages (whose deleter knows how many) and the bytes in them.
struct loaded_initrd {
  pages_owner pages;
  uint64_t size = 0;
};

efi_status load_initrd_from_media(uint64_t hard_limit, loaded_initrd* out_initrd) {
  // LocateDevicePath moves the cursor along the path it is given; a copy keeps the constant.
  kivar_initrd_media_path path = KIVAR_INITRD_MEDIA;
  efi_device_path_protocol* remaining = &path.vendor.Header;
  efi_handle handle = nullptr;
  efi_status s = efi_locate_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle);
  if (s != EFI_SUCCESS)
    return s;
  efi_load_file2_protocol* load_file = nullptr;
  s = efi_handle_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&load_file));
  if (s != EFI_SUCCESS)
    return s;

  size_t size = 0;
  if (efi_load_file2(load_file, remaining, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;
  if (size == 0) {
    // An empty initrd: a record of size 0, no pages and no second call.
    *out_initrd = {};
    return EFI_SUCCESS;
  }
  pages_owner pages;
  s = allocate_pages_below(size, hard_limit, &pages);
  if (s != EFI_SUCCESS)
    return s;
  size_t loaded = size;
  s = efi_load_file2(load_file, remaining, false, &loaded, reinterpret_cast<void*>(pages.get()));
  // A service that claims more bytes than the room it was given is not believed.
  if (s != EFI_SUCCESS || loaded > size)
    return EFI_LOAD_ERROR;
  *out_initrd = {std::move(pages), loaded};
  return EFI_SUCCESS;
}

// Opens the volume the name lives on: the file system its device-path text names, whose
// file-path node then becomes the name, or else the image's own volume.
efi_status open_volume_for(const efi_loaded_image_protocol* image, char16_t* inout_name, file_owner* out_volume) {
  if (!efi_state.initrd_files.looked_up) {
    efi_state.initrd_files.looked_up = true;
    if (efi_locate_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
                            reinterpret_cast<void**>(&efi_state.initrd_files.text_to_path)) != EFI_SUCCESS)
      efi_state.initrd_files.text_to_path = nullptr;
  }

  efi_simple_file_system_protocol* fs = nullptr;
  efi_file_protocol* root = nullptr;
  if (efi_state.initrd_files.text_to_path) {
    pool_ptr<efi_device_path_protocol> path{efi_text_to_device_path(efi_state.initrd_files.text_to_path, inout_name)};
    efi_device_path_protocol* remaining = path.get();
    efi_handle handle = nullptr;
    if (remaining && efi_locate_device_path(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &remaining, &handle) == EFI_SUCCESS &&
        efi_handle_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&fs)) ==
            EFI_SUCCESS) {
      if (remaining->Type != MEDIA_DEVICE_PATH || remaining->SubType != MEDIA_FILEPATH_DP) {
        stub_log("\0014WARNING: Unexpected device path node type: (%x, %x)\n", remaining->Type, remaining->SubType);
        return EFI_LOAD_ERROR;
      }
      size_t length = efi_device_path_node_length(*remaining);
      size_t text_bytes = length > sizeof(efi_device_path_protocol) ? length - sizeof(efi_device_path_protocol) : 0;
      if (text_bytes > FILE_PATH_NODE_TEXT_MAX)
        text_bytes = FILE_PATH_NODE_TEXT_MAX;
      const auto* text = reinterpret_cast<const uint8_t*>(remaining) + sizeof(efi_device_path_protocol);
      size_t units = 0;
      for (; units < text_bytes / 2 && unit_at(text, units) != 0; units++)
        inout_name[units] = unit_at(text, units);
      inout_name[units] = 0;
      efi_status s = efi_fs_open_volume(fs, &root);
      if (s != EFI_SUCCESS) {
        stub_log("\0013ERROR: Failed to open volume\n");
        return s;
      }
      *out_volume = file_owner{root};
      return EFI_SUCCESS;
    }
  }

  efi_status s =
      efi_handle_protocol(image->DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&fs));
  if (s != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to handle fs_proto\n");
    return s;
  }
  s = efi_fs_open_volume(fs, &root);
  if (s != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to open volume\n");
    return s;
  }
  *out_volume = file_owner{root};
  return EFI_SUCCESS;
}

// The pages that hold every file read so far.
struct file_buffer {
  pages_owner pages;
  uint64_t size = 0;
};

// Moves the content into a larger allocation when the new total needs more pages.
efi_status grow_buffer(file_buffer* buffer, uint64_t new_size, uint64_t soft_limit, uint64_t hard_limit) {
  if (pages_for_bytes(new_size) <= pages_for_bytes(buffer->pages.deleter().size))
    return EFI_SUCCESS;
  pages_owner grown;
  efi_status s = allocate_pages_below(new_size, soft_limit, &grown);
  if (s == EFI_OUT_OF_RESOURCES && soft_limit < hard_limit)
    s = allocate_pages_below(new_size, hard_limit, &grown);
  if (s != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to allocate memory for files\n");
    return s;
  }
  if (buffer->size)
    boot_memcpy(reinterpret_cast<void*>(grown.get()), reinterpret_cast<const void*>(buffer->pages.get()), buffer->size);
  buffer->pages = std::move(grown);
  return EFI_SUCCESS;
}

efi_status read_file(const efi_loaded_image_protocol* image, char16_t* name, uint64_t chunk, uint64_t soft_limit,
                     uint64_t hard_limit, file_buffer* buffer) {
  file_owner volume;
  efi_status s = open_volume_for(image, name, &volume);
  if (s != EFI_SUCCESS)
    return s;
  for (char16_t* c = name; *c; c++) {
    if (*c == u'/')
      *c = u'\\';
  }
  efi_file_protocol* raw = nullptr;
  s = efi_file_open(volume.get(), name, EFI_FILE_MODE_READ, 0, &raw);
  if (s != EFI_SUCCESS) {
    stub_log_utf16("\0013ERROR: Failed to open file: %ls\n", name);
    return s;
  }
  file_owner file{raw};

  alignas(8) uint8_t info_buffer[FILE_INFO_BUFFER_SIZE];
  size_t info_size = sizeof(info_buffer);
  s = efi_file_get_info(file.get(), EFI_FILE_INFO_ID, &info_size, info_buffer);
  if (s != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to get file info\n");
    return s;
  }
  uint64_t file_size = reinterpret_cast<const efi_file_info*>(info_buffer)->FileSize;

  // The sizes come from the file system: their sum must not wrap.
  if (file_size > UINT64_MAX - buffer->size) {
    stub_log("\0013ERROR: Failed to allocate memory for files\n");
    return EFI_OUT_OF_RESOURCES;
  }
  uint64_t new_size = buffer->size + file_size;
  s = grow_buffer(buffer, new_size, soft_limit, hard_limit);
  if (s != EFI_SUCCESS)
    return s;

  auto* destination = reinterpret_cast<uint8_t*>(buffer->pages.get()) + buffer->size;
  for (uint64_t left = file_size; left > 0;) {
    size_t asked = left < chunk ? left : chunk;
    size_t got = asked;
    s = efi_file_read(file.get(), &got, destination);
    // A read that makes no progress would never end; one that claims more than asked overran.
    if (s == EFI_SUCCESS && (got == 0 || got > asked))
      s = EFI_LOAD_ERROR;
    if (s != EFI_SUCCESS) {
      stub_log("\0013ERROR: Failed to read file\n");
      return s;
    }
    destination += got;
    left -= got;
  }
  buffer->size = new_size;
  return EFI_SUCCESS;
}

}  // namespace

bool next_option_file_name(const uint8_t* options, size_t unit_count, const char16_t* option_name,
                           size_t option_name_units, size_t* inout_position, char16_t* out_name) {
  size_t position = *inout_position;
  // A match counts only with at least one unit after it.
  if (!options || option_name_units == 0 || unit_count <= option_name_units)
    return false;
  for (; position < unit_count - option_name_units; position++) {
    if (name_matches_at(options, position, option_name, option_name_units))
      break;
  }
  if (position >= unit_count - option_name_units)
    return false;
  position += option_name_units;
  while (position < unit_count && (unit_at(options, position) == '/' || unit_at(options, position) == '\\'))
    position++;

  size_t units = 0;
  for (; position < unit_count && !ends_file_name(unit_at(options, position)); position++) {
    if (units < INITRD_FILE_NAME_UNITS - 1)
      out_name[units++] = unit_at(options, position);
  }
  out_name[units] = 0;
  *inout_position = position < unit_count ? position + 1 : position;
  return units > 0;
}

efi_status read_initrd_files_from_volume(const efi_loaded_image_protocol* image, const char16_t* option_name,
                                         size_t option_name_bytes, uint64_t soft_limit, uint64_t hard_limit,
                                         pages_owner* out_pages, uint64_t* out_size) {
  if (!out_pages || !out_size)
    return EFI_INVALID_PARAMETER;
  const void* options = image->LoadOptions;
  uint32_t size = options ? image->LoadOptionsSize : 0;
  unwrap_load_option(&options, &size);
  const auto* units = static_cast<const uint8_t*>(options);
  size_t unit_count = units ? size / 2 : 0;
  uint64_t chunk = efi_state.stub_options.nochunk ? UINT64_MAX : INITRD_READ_CHUNK;

  file_buffer buffer;
  size_t position = 0;
  char16_t name[INITRD_FILE_NAME_UNITS];
  while (next_option_file_name(units, unit_count, option_name, option_name_bytes / sizeof(char16_t), &position, name)) {
    efi_status s = read_file(image, name, chunk, soft_limit, hard_limit, &buffer);
    if (s != EFI_SUCCESS)
      return s;
  }
  if (buffer.size == 0)
    return EFI_NOT_READY;
  *out_size = buffer.size;
  *out_pages = std::move(buffer.pages);
  return EFI_SUCCESS;
}

efi_status obtain_initrd(const efi_loaded_image_protocol* image, uint64_t soft_limit, uint64_t hard_limit,
                         kivar_initrd_table** out_record) {
  if (efi_state.stub_options.noinitrd) {
    *out_record = nullptr;
    return EFI_SUCCESS;
  }

  loaded_initrd initrd{};
  efi_status s = load_initrd_from_media(hard_limit, &initrd);
  if (s == EFI_SUCCESS) {
    stub_log("\0016Loaded initrd from KIVAR_EFI_INITRD_MEDIA_GUID device path\n");
  } else if (s == EFI_NOT_FOUND) {
    // No service on the path: the files are the second road, which the handover road lacks.
    if (!image) {
      *out_record = nullptr;
      return EFI_SUCCESS;
    }
    s = read_initrd_files_from_volume(image, INITRD_OPTION_NAME, INITRD_OPTION_NAME_BYTES, soft_limit, hard_limit,
                                      &initrd.pages, &initrd.size);
    if (s == EFI_NOT_READY || s == EFI_UNSUPPORTED) {
      *out_record = nullptr;
      return EFI_SUCCESS;
    }
    if (s == EFI_SUCCESS)
      stub_log("\0016Loaded initrd from command line option\n");
  }
  if (s != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to load initrd: 0x%lx\n", s);
    return s;
  }
  uint64_t base = initrd.pages.get();
  if (initrd.size != 0 && log_tagged_measurement(base, initrd.size, TAGGED_EVENT_INITRD) == EFI_SUCCESS)
    stub_log("\0016Measured initrd data into PCR 9\n");

  pool_ptr<kivar_initrd_table> record;
  s = pool_allocate(EfiLoaderData, sizeof(kivar_initrd_table), &record);
  if (s != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to load initrd: 0x%lx\n", s);
    return s;
  }
  record.get()->base = base;
  record.get()->size = initrd.size;
  s = efi_install_configuration_table(KIVAR_EFI_INITRD_MEDIA_GUID, record.get());
  if (s != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to load initrd: 0x%lx\n", s);
    return s;
  }
  // From here the initrd and its record belong to the kernel proper.
  (void)initrd.pages.release();
  *out_record = record.release();
  return EFI_SUCCESS;
}
