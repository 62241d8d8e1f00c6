// Test program for 32-bit UEFI firmware (built for i386 as a PE32 image): a loader that starts a
// kernel image in mixed mode. It reads \EFI\corvane\kernel.img from its own volume into pages
// of the image's SizeOfImage (zeroed past the file, as a PE load leaves them) and then either
//  - calls the entry that the image's ".compat" record names with (own image handle, system
//    table), after making its own load options the kernel's command line (MIXED_HANDOVER 0), or
//  - builds a boot parameter page from the image's setup header with that command line and calls
//    the 32-bit handover entry with (own image handle, system table, page) (MIXED_HANDOVER 1).
// When \lf2-initrd.img exists it is read too and offered through LoadFile2 on the initrd's
// vendor-media device path, as a boot loader hands an initrd over. The command line is the
// ASCII text of \options.txt when there is one, else "console=ttyS0 mixed32".
// The kernel proper then reports on the serial port; this program says only what it did:
//
//   MIXED32: kernel=0x<8 hex> entry=0x<8 hex>
//   MIXED32: initrd=0x<8 hex> size=0x<8 hex>     (only with an initrd file)
//   MIXED32: error=<step> status=0x<8 hex>
//   MIXED32: returned=0x<8 hex>                 (the entry came back with this status)
//
// Everything here is written for the 32-bit layouts, which are the point of the test: pointers
// and natural-width integers are 4 bytes, and the firmware's convention is the C one.

#include <stddef.h>
#include <stdint.h>

#ifndef MIXED_HANDOVER
#error "MIXED_HANDOVER must be 0 (the .compat entry) or 1 (the 32-bit handover entry)"
#endif

namespace {

constexpr char16_t KERNEL_PATH[] = u"\\EFI\\corvane\\kernel.img";
constexpr char16_t INITRD_PATH[] = u"\\lf2-initrd.img";
constexpr char16_t OPTIONS_PATH[] = u"\\options.txt";
constexpr uint32_t OPTIONS_MAX = 1024;
constexpr char16_t DEFAULT_OPTIONS[] = u"console=ttyS0 mixed32";
constexpr uint16_t COM1 = 0x3f8;
constexpr uint32_t PAGE = 4096;
constexpr uint32_t EFI_LOAD_ERROR = 0x80000001;
constexpr uint32_t EFI_BUFFER_TOO_SMALL = 0x80000005;
constexpr uint32_t EFI_NOT_FOUND = 0x8000000e;

// Boot services (after the 24-byte header, 4 bytes per service).
constexpr uint32_t BS_ALLOCATE_PAGES = 0x20;
constexpr uint32_t BS_HANDLE_PROTOCOL = 0x58;
constexpr uint32_t BS_INSTALL_MULTIPLE_PROTOCOL_INTERFACES = 0xb0;
constexpr uint32_t ST_BOOT_SERVICES = 0x3c;
// The loaded-image protocol.
constexpr uint32_t LI_DEVICE_HANDLE = 0x0c;
constexpr uint32_t LI_LOAD_OPTIONS_SIZE = 0x18;
constexpr uint32_t LI_LOAD_OPTIONS = 0x1c;
// The file system and file protocols: a u64 revision, then the functions.
constexpr uint32_t FS_OPEN_VOLUME = 0x08;
constexpr uint32_t FILE_OPEN = 0x08;
constexpr uint32_t FILE_READ = 0x14;
constexpr uint32_t FILE_GET_POSITION = 0x1c;
constexpr uint32_t FILE_SET_POSITION = 0x20;
// The setup header of the kernel image.
constexpr uint32_t SETUP_SECTS = 0x1f1;
constexpr uint32_t SETUP_HEADER_END_BYTE = 0x201;
constexpr uint32_t LOADER_TYPE = 0x210;
constexpr uint32_t CMDLINE_POINTER = 0x228;
constexpr uint32_t HANDOVER_OFFSET = 0x264;
constexpr uint32_t HEADER_COPY_MAX = 0x77;

struct guid {
  uint32_t a;
  uint16_t b;
  uint16_t c;
  uint8_t d[8];
};
constexpr guid LOADED_IMAGE_GUID = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid FILE_SYSTEM_GUID = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid DEVICE_PATH_GUID = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid LOAD_FILE2_GUID = {0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr guid INITRD_MEDIA_GUID = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// The initrd's device path: one vendor-media node with the initrd's GUID, then the end node.
struct __attribute__((packed)) initrd_media_path {
  uint8_t type;
  uint8_t subtype;
  uint16_t length;
  guid vendor;
  uint8_t end[4];
};
static_assert(sizeof(initrd_media_path) == 24);
constexpr initrd_media_path INITRD_MEDIA_PATH = {4, 3, 20, INITRD_MEDIA_GUID, {0x7f, 0xff, 4, 0}};

using allocate_pages_fn = uint32_t (*)(uint32_t type, uint32_t memory_type, uint32_t pages, uint64_t* address);
using handle_protocol_fn = uint32_t (*)(uint32_t handle, const guid* protocol, uint32_t* out);
using open_volume_fn = uint32_t (*)(uint32_t fs, uint32_t* root);
using file_open_fn = uint32_t (*)(uint32_t file, uint32_t* out, const char16_t* name, uint64_t mode, uint64_t attrs);
using file_read_fn = uint32_t (*)(uint32_t file, uint32_t* size, void* buffer);
using file_get_position_fn = uint32_t (*)(uint32_t file, uint64_t* position);
using file_set_position_fn = uint32_t (*)(uint32_t file, uint64_t position);
using compat_entry_fn = uint32_t (*)(uint32_t handle, uint32_t table);
using handover_entry_fn = void (*)(uint32_t handle, uint32_t table, uint32_t page);
using install_interfaces_fn = uint32_t (*)(uint32_t* handle, ...);

uint32_t u32(uint32_t address) {
  return *reinterpret_cast<const volatile uint32_t*>(address);
}
void put_u32(uint32_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(address) = value;
}
uint16_t u16(uint32_t address) {
  return *reinterpret_cast<const volatile uint16_t*>(address);
}
uint8_t u8(uint32_t address) {
  return *reinterpret_cast<const volatile uint8_t*>(address);
}
template <typename F>
F function(uint32_t table, uint32_t offset) {
  return reinterpret_cast<F>(u32(table + offset));
}

void outb(uint16_t port, uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}
uint8_t inb(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
void put_char(char c) {
  for (int i = 0; i < 100000 && (inb(COM1 + 5) & 0x20) == 0; i++) {
  }
  outb(COM1, static_cast<uint8_t>(c));
}
void put(const char* text) {
  while (*text)
    put_char(*text++);
}
void put_hex(uint32_t value) {
  put("0x");
  for (int shift = 28; shift >= 0; shift -= 4)
    put_char("0123456789abcdef"[(value >> shift) & 0xf]);
}
void line(const char* key, uint32_t value, const char* key2 = nullptr, uint32_t value2 = 0) {
  put("\r\nMIXED32: ");
  put(key);
  put("=");
  put_hex(value);
  if (key2) {
    put(" ");
    put(key2);
    put("=");
    put_hex(value2);
  }
  put("\r\n");
}
uint32_t fail(const char* step, uint32_t status) {
  put("\r\nMIXED32: error=");
  put(step);
  put(" status=");
  put_hex(status);
  put("\r\n");
  return status != 0 ? status : EFI_LOAD_ERROR;
}

void zero(uint32_t address, uint32_t size) {
  for (uint32_t i = 0; i < size; i++)
    reinterpret_cast<volatile uint8_t*>(address)[i] = 0;
}

uint32_t allocate(uint32_t bs, uint32_t pages, uint32_t highest, uint32_t* out) {
  uint64_t address = highest;
  // AllocateMaxAddress, EfiLoaderCode: the kernel image runs from these pages.
  uint32_t s = function<allocate_pages_fn>(bs, BS_ALLOCATE_PAGES)(1, 1, pages, &address);
  if (s == 0) {
    *out = static_cast<uint32_t>(address);
    zero(*out, pages * PAGE);
  }
  return s;
}

// The initrd LoadFile2 serves, and the protocol itself (its one function is set at run time).
uint32_t initrd_address = 0;
uint32_t initrd_size = 0;
uint32_t load_file2_protocol = 0;
uint32_t initrd_handle = 0;

uint32_t load_initrd(uint32_t, uint32_t, uint32_t, uint32_t* size, void* buffer) {
  if (!buffer || *size < initrd_size) {
    *size = initrd_size;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (uint32_t i = 0; i < initrd_size; i++)
    static_cast<volatile uint8_t*>(buffer)[i] = u8(initrd_address + i);
  *size = initrd_size;
  return 0;
}

// The whole file in new pages; EFI_NOT_FOUND when it does not exist.
uint32_t read_file(uint32_t bs, uint32_t root, const char16_t* path, uint32_t* out_address, uint32_t* out_size) {
  uint32_t file = 0;
  uint32_t s = function<file_open_fn>(root, FILE_OPEN)(root, &file, path, 1, 0);
  if (s != 0)
    return s;
  uint64_t end = 0;
  s = function<file_set_position_fn>(file, FILE_SET_POSITION)(file, ~uint64_t{0});
  if (s == 0)
    s = function<file_get_position_fn>(file, FILE_GET_POSITION)(file, &end);
  if (s == 0)
    s = function<file_set_position_fn>(file, FILE_SET_POSITION)(file, 0);
  if (s == 0 && end > (64u << 20))
    s = EFI_LOAD_ERROR;
  uint32_t size = static_cast<uint32_t>(end);
  uint32_t address = 0;
  if (s == 0)
    s = allocate(bs, size / PAGE + 1, 0xffffffff, &address);
  uint32_t n = size;
  if (s == 0)
    s = function<file_read_fn>(file, FILE_READ)(file, &n, reinterpret_cast<void*>(address));
  if (s == 0 && n != size)
    s = EFI_LOAD_ERROR;
  if (s == 0) {
    *out_address = address;
    *out_size = size;
  }
  return s;
}

// Offers \initrd.img, when there is one, through LoadFile2 on the initrd's device path.
uint32_t offer_initrd(uint32_t bs, uint32_t root) {
  uint32_t s = read_file(bs, root, INITRD_PATH, &initrd_address, &initrd_size);
  if (s == EFI_NOT_FOUND)
    return 0;
  if (s != 0)
    return fail("read-initrd", s);
  load_file2_protocol = reinterpret_cast<uint32_t>(&load_initrd);
  s = function<install_interfaces_fn>(bs, BS_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(
      &initrd_handle, &DEVICE_PATH_GUID, &INITRD_MEDIA_PATH, &LOAD_FILE2_GUID, &load_file2_protocol, nullptr);
  if (s != 0)
    return fail("install-initrd", s);
  line("initrd", initrd_address, "size", initrd_size);
  return 0;
}

// The command line as UTF-16 with its NUL, and its size in bytes.
char16_t options[OPTIONS_MAX + 1];
uint32_t options_size = 0;

uint32_t read_options(uint32_t bs, uint32_t root) {
  uint32_t address = 0;
  uint32_t size = 0;
  uint32_t s = read_file(bs, root, OPTIONS_PATH, &address, &size);
  if (s != 0 && s != EFI_NOT_FOUND)
    return fail("read-options", s);
  uint32_t units = 0;
  if (s == 0) {
    for (; units < size && units < OPTIONS_MAX && u8(address + units) >= 0x20; units++)
      options[units] = u8(address + units);
  } else {
    for (; DEFAULT_OPTIONS[units] != 0; units++)
      options[units] = DEFAULT_OPTIONS[units];
  }
  options[units] = 0;
  options_size = (units + 1) * 2;
  return 0;
}

uint32_t run(uint32_t self, uint32_t table) {
  uint32_t bs = u32(table + ST_BOOT_SERVICES);
  auto handle_protocol = function<handle_protocol_fn>(bs, BS_HANDLE_PROTOCOL);
  uint32_t own = 0;
  uint32_t s = handle_protocol(self, &LOADED_IMAGE_GUID, &own);
  if (s != 0)
    return fail("loaded-image", s);
  uint32_t fs = 0;
  s = handle_protocol(u32(own + LI_DEVICE_HANDLE), &FILE_SYSTEM_GUID, &fs);
  if (s != 0)
    return fail("file-system", s);
  uint32_t root = 0;
  s = function<open_volume_fn>(fs, FS_OPEN_VOLUME)(fs, &root);
  if (s != 0)
    return fail("open-volume", s);
  s = read_options(bs, root);
  if (s == 0)
    s = offer_initrd(bs, root);
  if (s != 0)
    return s;
  uint32_t file = 0;
  s = function<file_open_fn>(root, FILE_OPEN)(root, &file, KERNEL_PATH, 1, 0);
  if (s != 0)
    return fail("open-kernel", s);
  uint64_t end = 0;
  s = function<file_set_position_fn>(file, FILE_SET_POSITION)(file, ~uint64_t{0});
  if (s == 0)
    s = function<file_get_position_fn>(file, FILE_GET_POSITION)(file, &end);
  if (s == 0)
    s = function<file_set_position_fn>(file, FILE_SET_POSITION)(file, 0);
  if (s != 0 || end < PAGE || end > (64u << 20))
    return fail("kernel-size", s);
  uint32_t size = static_cast<uint32_t>(end);

  // SizeOfImage needs the headers: read the first page, then everything.
  uint32_t first = 0;
  s = allocate(bs, 1, 0xffffffff, &first);
  uint32_t n = PAGE;
  if (s == 0)
    s = function<file_read_fn>(file, FILE_READ)(file, &n, reinterpret_cast<void*>(first));
  if (s != 0 || n != PAGE)
    return fail("read-header", s);
  uint32_t pe = u32(first + 0x3c);
  if (pe > PAGE - 0x100)
    return fail("pe-header", 0);
  uint32_t image_size = u32(first + pe + 24 + 56);
  if (image_size < size)
    image_size = size;
  uint32_t kernel = 0;
  s = allocate(bs, (image_size + PAGE - 1) / PAGE, 0xffffffff, &kernel);
  if (s == 0)
    s = function<file_set_position_fn>(file, FILE_SET_POSITION)(file, 0);
  n = size;
  if (s == 0)
    s = function<file_read_fn>(file, FILE_READ)(file, &n, reinterpret_cast<void*>(kernel));
  if (s != 0 || n != size)
    return fail("read-kernel", s);

  if (!MIXED_HANDOVER) {
    // The entry of the ".compat" record {type 1, size 8, machine 0x14c, entry}.
    uint32_t sections = kernel + pe + 24 + u16(kernel + pe + 20);
    uint32_t count = u16(kernel + pe + 6);
    uint32_t entry = 0;
    for (uint32_t i = 0; i < count; i++) {
      uint32_t header = sections + i * 40;
      if (u32(header) == 0x6d6f632e && u32(header + 4) == 0x00746170) {  // ".compat\0"
        uint32_t record = kernel + u32(header + 12);
        if (u8(record) == 1 && u8(record + 1) == 8 && u16(record + 2) == 0x14c)
          entry = kernel + u32(record + 4);
      }
    }
    if (entry == 0)
      return fail("no-compat-entry", 0);
    // The kernel reads its command line from the load options of the handle it is given.
    put_u32(own + LI_LOAD_OPTIONS_SIZE, options_size);
    put_u32(own + LI_LOAD_OPTIONS, reinterpret_cast<uint32_t>(options));
    line("kernel", kernel, "entry", entry);
    uint32_t status = reinterpret_cast<compat_entry_fn>(entry)(self, table);
    line("returned", status);
    return status;
  }

  uint32_t page = 0;
  s = allocate(bs, 1, 0xffffffff, &page);
  uint32_t cmdline = 0;
  if (s == 0)
    s = allocate(bs, 1, 0x9ffff, &cmdline);
  if (s != 0)
    return fail("allocate-page", s);
  uint32_t header_bytes = u8(kernel + SETUP_HEADER_END_BYTE) + 0x11u;
  if (header_bytes > HEADER_COPY_MAX)
    header_bytes = HEADER_COPY_MAX;
  for (uint32_t i = 0; i < header_bytes; i++)
    reinterpret_cast<volatile uint8_t*>(page + SETUP_SECTS)[i] = u8(kernel + SETUP_SECTS + i);
  reinterpret_cast<volatile uint8_t*>(page + LOADER_TYPE)[0] = 0xff;
  uint32_t setup_sectors = u8(page + SETUP_SECTS);
  if (setup_sectors == 0)
    setup_sectors = 4;
  for (uint32_t i = 0; options[i] != 0; i++)
    reinterpret_cast<volatile uint8_t*>(cmdline)[i] = static_cast<uint8_t>(options[i]);
  put_u32(page + CMDLINE_POINTER, cmdline);
  uint32_t entry = kernel + (setup_sectors + 1) * 512 + u32(page + HANDOVER_OFFSET);
  line("kernel", kernel, "entry", entry);
  reinterpret_cast<handover_entry_fn>(entry)(self, table, page);
  line("returned", 0);
  return EFI_LOAD_ERROR;
}

}  // namespace

extern "C" uint32_t efi_main(uint32_t image, uint32_t table) {
  return run(image, table);
}

// The compiler may call these for copies and clears of its own.
extern "C" void* memset(void* p, int c, size_t n) {
  auto* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; i++)
    b[i] = static_cast<uint8_t>(c);
  return p;
}
extern "C" void* memcpy(void* d, const void* s, size_t n) {
  auto* to = static_cast<volatile uint8_t*>(d);
  const auto* from = static_cast<const uint8_t*>(s);
  for (size_t i = 0; i < n; i++)
    to[i] = from[i];
  return d;
}
