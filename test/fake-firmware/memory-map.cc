/*
 * Boot services get no context argument, so the four functions here reach the model through one
 * file-wide pointer that the constructor sets. An allocation picks an address, has carve split the
 * conventional descriptor around it and enters the range in live, where FreePages looks for it.
 * Each of these changes moves map_key, which GetMemoryMap hands out and ExitBootServices compares,
 * so a caller has to fetch the map again after allocating or freeing. The destructor reports what
 * is still live beyond the kept count and puts the replaced services back.
 */
#include "test/fake-firmware/memory-map.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test/fake-firmware/memory.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t TWO_MIB = 0x200000;

fake_kernel_memory* active_memory = nullptr;

fake_kernel_memory& memory() {
  if (!active_memory) {
    std::fprintf(stderr, "memory service called without fake_kernel_memory\n");
    std::abort();
  }
  return *active_memory;
}

// Exclusive end: a descriptor at 0x1000 with 2 pages ends at 0x3000, where the next one may start.
uint64_t end_of(const efi_memory_descriptor& d) {
  return d.PhysicalStart + d.NumberOfPages * PAGE;
}

// The highest pages-long range of conventional memory that ends at or below limit + 1.
bool find_top_down(const fake_kernel_memory& m, uint64_t pages, uint64_t limit, uint64_t* out_address) {
  uint64_t length = pages * PAGE;
  bool found = false;
  uint64_t best = 0;
  for (const efi_memory_descriptor& d : m.map) {
    if (d.Type != EfiConventionalMemory)
      continue;
    uint64_t top = end_of(d);
    // The limit is the last usable byte, so limit + 1 is the exclusive end, rounded down to a
    // page: 0x5fff gives 0x6000, 0x5ffe gives 0x5000. UINT64_MAX is tested first because adding 1
    // would wrap to 0.
    if (limit != UINT64_MAX && top > limit + 1)
      top = (limit + 1) & ~(PAGE - 1);
    // Skips a region too short for the range, also one the limit cut off below its own start. The
    // second test keeps top - length from wrapping.
    if (top < d.PhysicalStart + length || top < length)
      continue;
    uint64_t start = top - length;
    // found is separate from best because 0 is a possible start address.
    if (!found || start > best) {
      found = true;
      best = start;
    }
  }
  if (found)
    *out_address = best;
  return found;
}

efi_status EFIAPI allocate_pages(efi_allocate_type type, efi_memory_type memory_type, size_t pages,
                                 efi_physical_address* address) {
  fake_kernel_memory& m = memory();
  // The requested address is copied now, since success overwrites *address. Every return below
  // goes through finish, so refused calls are recorded too, with address 0.
  fake_kernel_memory::page_call call{type, memory_type, pages, address ? *address : 0, 0, EFI_SUCCESS};
  auto finish = [&](efi_status s) {
    call.status = s;
    m.page_calls.push_back(call);
    return s;
  };
  if (!address || pages == 0 || memory_type >= EfiMaxMemoryType || type >= MaxAllocateType)
    return finish(EFI_INVALID_PARAMETER);
  // A queued EFI_SUCCESS is used up and lets the call allocate normally, so EFI_SUCCESS followed
  // by an error fails the second call. Calls with bad arguments take nothing from the queue.
  if (!m.allocate_pages_answers.empty()) {
    efi_status s = m.allocate_pages_answers.front();
    m.allocate_pages_answers.pop_front();
    if (s != EFI_SUCCESS)
      return finish(s);
  }
  uint64_t start = 0;
  switch (type) {
  case AllocateAnyPages:
    if (!find_top_down(m, pages, UINT64_MAX, &start))
      return finish(EFI_OUT_OF_RESOURCES);
    break;
  case AllocateMaxAddress:
    if (!find_top_down(m, pages, *address, &start))
      return finish(EFI_OUT_OF_RESOURCES);
    break;
  default:
    if (*address % PAGE != 0)
      return finish(EFI_INVALID_PARAMETER);
    start = *address;
    break;
  }
  // The searches return a range inside one conventional descriptor, so this refusal is for a fixed
  // address that is taken or not in the map.
  if (!m.carve(start, pages, memory_type))
    return finish(EFI_NOT_FOUND);
  m.live.push_back({start, pages});
  *address = start;
  call.address = start;
  return finish(EFI_SUCCESS);
}

efi_status EFIAPI free_pages(efi_physical_address address, size_t pages) {
  fake_kernel_memory& m = memory();
  // Both values must match one allocation: freeing only part of it is refused.
  auto found = std::find_if(m.live.begin(), m.live.end(),
                            [&](const auto& l) { return l.address == address && l.pages == pages; });
  if (found == m.live.end()) {
    std::fprintf(stderr, "FreePages of 0x%llx (%zu pages), which is no live allocation\n",
                 static_cast<unsigned long long>(address), pages);
    return EFI_NOT_FOUND;
  }
  m.live.erase(found);
  m.frees.push_back({address, pages});
  // Back to conventional memory, piece by piece as it was carved.
  for (efi_memory_descriptor& d : m.map) {
    if (d.PhysicalStart == address && d.NumberOfPages == pages)
      d.Type = EfiConventionalMemory;
  }
  m.map_key++;
  return EFI_SUCCESS;
}

efi_status EFIAPI get_memory_map(size_t* size, efi_memory_descriptor* buffer, size_t* key, size_t* descriptor_size,
                                 uint32_t* version) {
  fake_kernel_memory& m = memory();
  m.get_memory_map_calls++;
  if (!m.get_memory_map_answers.empty()) {
    efi_status s = m.get_memory_map_answers.front();
    m.get_memory_map_answers.pop_front();
    if (s != EFI_SUCCESS)
      return s;
  }
  if (!size)
    return EFI_INVALID_PARAMETER;
  // Size and version are written before the buffer check, so a caller answered
  // EFI_BUFFER_TOO_SMALL can already plan its buffer. The key comes only with a complete map.
  if (descriptor_size)
    *descriptor_size = m.reported_descriptor_size.value_or(m.descriptor_stride);
  if (version)
    *version = m.descriptor_version;
  uint64_t needed = m.map.size() * m.descriptor_stride;
  if (*size < needed || !buffer) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* out = reinterpret_cast<uint8_t*>(buffer);
  std::memset(out, 0, needed);
  // With a stride of 48, the third descriptor lands at byte 96. The minimum keeps a copy within
  // its slot when the stride is smaller than the structure, and a larger stride leaves zeros
  // between descriptors.
  for (size_t i = 0; i < m.map.size(); i++)
    std::memcpy(out + i * m.descriptor_stride, &m.map[i],
                std::min<uint64_t>(sizeof(efi_memory_descriptor), m.descriptor_stride));
  *size = needed;
  if (key)
    *key = m.map_key;
  return EFI_SUCCESS;
}

efi_status EFIAPI exit_boot_services(efi_handle image, size_t key) {
  fake_kernel_memory& m = memory();
  efi_status s = EFI_SUCCESS;
  // A queued answer replaces the key check entirely, so a queued EFI_SUCCESS accepts any key, and
  // it leaves stale_key_exits untouched.
  if (!m.exit_boot_services_answers.empty()) {
    s = m.exit_boot_services_answers.front();
    m.exit_boot_services_answers.pop_front();
  } else if (m.stale_key_exits > 0) {
    // Something allocated behind the caller's back: the map it holds is out of date.
    m.stale_key_exits--;
    uint64_t page = 0;
    // This page does not enter live, so it never counts as a leak. The increment below changes the
    // key even when no free page is left to carve.
    if (find_top_down(m, 1, UINT64_MAX, &page))
      m.carve(page, 1, EfiBootServicesData);
    m.map_key++;
    s = EFI_INVALID_PARAMETER;
  } else if (key != m.map_key) {
    s = EFI_INVALID_PARAMETER;
  }
  m.exit_calls.push_back({image, key, s});
  // Refused exits are announced as well, with false.
  fake_firmware::active().boot_services_ending(s == EFI_SUCCESS);
  return s;
}

}  // namespace

fake_kernel_memory::fake_kernel_memory(fake_firmware& firmware)
    : firmware_(firmware), previous_(firmware.boot_services) {
  firmware_.boot_services.AllocatePages = allocate_pages;
  firmware_.boot_services.FreePages = free_pages;
  firmware_.boot_services.GetMemoryMap = get_memory_map;
  firmware_.boot_services.ExitBootServices = exit_boot_services;
  active_memory = this;
  fake_firmware::add_accounting(
      this, [](void* piece, const std::string& why) { static_cast<fake_kernel_memory*>(piece)->keep_live(why); });
}

fake_kernel_memory::~fake_kernel_memory() {
  // Counts are compared: 3 kept and 5 live now reports 2. The size test prevents wrapping when
  // kept allocations were freed later.
  if (!live.empty() && live.size() > kept_)
    fake_firmware_report_leak("the memory map still holds " + std::to_string(live.size() - kept_) +
                              " page allocation(s) nobody freed");
  fake_firmware::remove_accounting(this);
  firmware_.boot_services.AllocatePages = previous_.AllocatePages;
  firmware_.boot_services.FreePages = previous_.FreePages;
  firmware_.boot_services.GetMemoryMap = previous_.GetMemoryMap;
  firmware_.boot_services.ExitBootServices = previous_.ExitBootServices;
  for (const backing& b : backings_)
    munmap(b.mapping, b.size);
  active_memory = nullptr;
}

uint64_t fake_kernel_memory::add_backed_conventional(uint64_t size, uint64_t attributes) {
  size = (size + TWO_MIB - 1) & ~(TWO_MIB - 1);
  // Reserved only: pages cost nothing until written.
  size_t reserve = size + TWO_MIB;
  void* mapping = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) {
    std::perror("mmap");
    std::abort();
  }
  // munmap needs the whole reservation, not the aligned part handed out.
  backings_.push_back({mapping, reserve});
  // The extra 2 MiB leave room to align any mapping. A 3 MiB request becomes 4 MiB; mapped at
  // 0x7f0000100000 it starts at 0x7f0000200000 and ends at 0x7f0000600000, inside the 6 MiB
  // reserved.
  uint64_t start = (reinterpret_cast<uint64_t>(mapping) + TWO_MIB - 1) & ~(TWO_MIB - 1);
  add_region(EfiConventionalMemory, start, size / PAGE, attributes);
  return start;
}

void fake_kernel_memory::add_region(uint32_t type, uint64_t start, uint64_t pages, uint64_t attributes) {
  map.push_back({type, start, 0, pages, attributes});
  sort_map();
  map_key++;
}

const efi_memory_descriptor* fake_kernel_memory::region_at(uint64_t address) const {
  for (const efi_memory_descriptor& d : map)
    if (address >= d.PhysicalStart && address < end_of(d))
      return &d;
  return nullptr;
}

// Carving 2 pages at 0x3000 from 8 conventional pages at 0x1000 leaves 2 pages at 0x1000, the
// carved 2, and 4 at 0x5000, all with the old attributes. The range must fit in one descriptor,
// even if its neighbour is conventional too.
bool fake_kernel_memory::carve(uint64_t address, uint64_t pages, uint32_t type) {
  uint64_t end = address + pages * PAGE;
  for (size_t i = 0; i < map.size(); i++) {
    // A copy, because the erase and the insertions below would invalidate a reference.
    efi_memory_descriptor d = map[i];
    if (d.Type != EfiConventionalMemory || address < d.PhysicalStart || end > end_of(d))
      continue;
    map.erase(map.begin() + static_cast<ptrdiff_t>(i));
    if (address > d.PhysicalStart)
      map.push_back({d.Type, d.PhysicalStart, 0, (address - d.PhysicalStart) / PAGE, d.Attribute});
    map.push_back({type, address, 0, pages, d.Attribute});
    if (end < end_of(d))
      map.push_back({d.Type, end, 0, (end_of(d) - end) / PAGE, d.Attribute});
    sort_map();
    map_key++;
    return true;
  }
  return false;
}

void fake_kernel_memory::sort_map() {
  std::sort(map.begin(), map.end(), [](const efi_memory_descriptor& a, const efi_memory_descriptor& b) {
    return a.PhysicalStart < b.PhysicalStart;
  });
}
