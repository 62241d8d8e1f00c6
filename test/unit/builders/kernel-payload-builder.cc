// Kernel proper payload fixtures: ELF and relocation lists by hand, wrapped in raw zstd blocks so
// every byte of the decoded data is the test's own choice.
#include "test/unit/builders/kernel-payload-builder.h"

#include <algorithm>
#include <cstring>

// The content checksum's hash, from the freestanding zstd build the tests link.
extern "C" unsigned long long ZSTD_XXH64(const void* input, size_t length, unsigned long long seed);

namespace {

constexpr uint32_t ZSTD_MAGIC = 0xfd2fb528;
constexpr size_t RAW_BLOCK_MAX = 128 * 1024;

template <typename T>
void put(std::vector<uint8_t>* bytes, size_t offset, const T& value) {
  if (bytes->size() < offset + sizeof value)
    bytes->resize(offset + sizeof value);
  std::memcpy(bytes->data() + offset, &value, sizeof value);
}

void append_le(std::vector<uint8_t>* bytes, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; i++)
    bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

kernel_payload_fixture kernel_payload_fixture::standard() {
  kernel_payload_fixture f;
  kernel_payload_segment s;
  s.file_offset = 0x1000;
  s.physical_address = 0x1000000;
  s.bytes.resize(0x2000);
  for (size_t i = 0; i < s.bytes.size(); i++)
    s.bytes[i] = static_cast<uint8_t>(i * 7);
  uint64_t pointer = 0xffffffff81000000 + 0x1800;
  std::memcpy(s.bytes.data() + 0x100, &pointer, 8);
  uint32_t pointer32 = static_cast<uint32_t>(pointer);
  std::memcpy(s.bytes.data() + 0x200, &pointer32, 4);
  f.segments.push_back(s);
  f.relocations_64 = {word_for(0x100)};
  f.relocations_32 = {word_for(0x200)};
  return f;
}

uint64_t kernel_payload_fixture::elf_size() const {
  uint64_t size = std::max<uint64_t>(sizeof(elf64_header), phoff + segments.size() * sizeof(elf64_program_header));
  for (const kernel_payload_segment& s : segments)
    size = std::max<uint64_t>(size, s.file_offset + s.bytes.size());
  return size;
}

std::vector<uint8_t> kernel_payload_fixture::unpacked() const {
  std::vector<uint8_t> data(elf_size(), 0);
  elf64_header h{};
  h.e_ident[EI_MAG0] = ELFMAG0;
  h.e_ident[EI_MAG1] = ELFMAG1;
  h.e_ident[EI_MAG2] = ELFMAG2;
  h.e_ident[EI_MAG3] = ELFMAG3;
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_EXEC;
  h.e_machine = EM_X86_64;
  h.e_version = EV_CURRENT;
  h.e_entry = entry;
  h.e_phoff = phoff;
  h.e_ehsize = sizeof(elf64_header);
  h.e_phentsize = sizeof(elf64_program_header);
  h.e_phnum = static_cast<uint16_t>(segments.size());
  put(&data, 0, h);
  for (size_t i = 0; i < segments.size(); i++) {
    const kernel_payload_segment& s = segments[i];
    elf64_program_header ph{};
    ph.p_type = s.type;
    ph.p_flags = PF_R | PF_W | PF_X;
    ph.p_offset = s.file_offset;
    ph.p_paddr = s.physical_address;
    ph.p_vaddr = s.physical_address + 0xffffffff80000000;
    ph.p_filesz = s.bytes.size();
    ph.p_memsz = s.memory_size != 0 ? s.memory_size : s.bytes.size();
    ph.p_align = s.align;
    if (phoff + (i + 1) * sizeof ph <= data.size())
      put(&data, phoff + i * sizeof ph, ph);
  }
  for (const kernel_payload_segment& s : segments)
    std::copy(s.bytes.begin(), s.bytes.end(), data.begin() + static_cast<ptrdiff_t>(s.file_offset));
  append_le(&data, 0, 4);
  for (uint32_t word : relocations_64)
    append_le(&data, word, 4);
  append_le(&data, 0, 4);
  for (uint32_t word : relocations_32)
    append_le(&data, word, 4);
  return data;
}

std::vector<uint8_t> zstd_raw_frame(std::span<const uint8_t> content, bool with_checksum) {
  std::vector<uint8_t> frame;
  append_le(&frame, ZSTD_MAGIC, 4);
  // Frame header descriptor: 8-byte content size, single segment, checksum flag, no dictionary.
  frame.push_back(static_cast<uint8_t>((3u << 6) | (1u << 5) | (with_checksum ? 1u << 2 : 0u)));
  append_le(&frame, content.size(), 8);
  size_t at = 0;
  do {
    size_t size = std::min(RAW_BLOCK_MAX, content.size() - at);
    bool last = at + size == content.size();
    append_le(&frame, (size << 3) | (last ? 1u : 0u), 3);  // raw block
    frame.insert(frame.end(), content.begin() + static_cast<ptrdiff_t>(at),
                 content.begin() + static_cast<ptrdiff_t>(at + size));
    at += size;
  } while (at < content.size());
  if (with_checksum)
    append_le(&frame, ZSTD_XXH64(content.data(), content.size(), 0) & 0xffffffffu, 4);
  return frame;
}

std::vector<uint8_t> kernel_payload_bytes(std::span<const uint8_t> content) {
  std::vector<uint8_t> payload = zstd_raw_frame(content);
  append_le(&payload, content.size(), 4);
  return payload;
}
