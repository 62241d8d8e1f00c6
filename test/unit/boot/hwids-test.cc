/*
 * Builds binary sections byte by byte and checks which of them hwids_validate and
 * efifw_blob_validate accept. The first half lays out entries followed by their strings and looks
 * at the status, the entry count and the texts read back by offset. The second half starts from
 * one valid blob description and changes a field or two per row, so that a rejection can be traced
 * to that change. Both also check that a rejected section leaves the output argument as it was.
 */
#include "src/boot/hwids.h"

#include <cstring>
#include <string>
#include <vector>

#include "test/unit/boot/test-env.h"

namespace {

using bytes = std::vector<uint8_t>;

// Stores the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12. The
// vector must already reach at + 4, since indexing does not check.
void put_le32(bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; i++)
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct entry_spec {
  uint32_t descriptor;
  uint32_t name_offset;
  uint32_t compatible_offset;
};

// Entries from offset 0, then `tail` (the strings), in a section of exactly that many bytes.
bytes hwids_of(std::initializer_list<entry_spec> entries, const std::string& tail) {
  bytes b(entries.size() * sizeof(hwids_entry));
  size_t at = 0;
  for (const entry_spec& e : entries) {
    put_le32(b, at + offsetof(hwids_entry, descriptor), e.descriptor);
    // Gives the entries different ids: the one at offset 0 starts with 1, the one at offset 28
    // with 29.
    b[at + offsetof(hwids_entry, chid)] = static_cast<uint8_t>(at + 1);
    put_le32(b, at + offsetof(hwids_entry, name_offset), e.name_offset);
    put_le32(b, at + offsetof(hwids_entry, compatible_offset), e.compatible_offset);
    at += sizeof(hwids_entry);
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// The type sits in the top four bits of the descriptor, hence the shift by 28.
constexpr uint32_t DT = HWIDS_ENTRY_DEVICETREE << 28;
constexpr uint32_t FW = HWIDS_ENTRY_FIRMWARE << 28;

struct hwids_case {
  const char* name;
  bytes section;
  efi_status want;
  size_t want_entries;
};

TEST(hwids, validation) {
  using namespace std::string_literals;
  // An entry takes 28 bytes, so with one entry the strings start at offset 28. With the tail "ab"
  // and its NUL the section has 31 bytes: offset 30 is the NUL itself and a valid empty text,
  // while 31 is already outside. In "\0ab" offset 29 finds "ab" but reaches the end of the section
  // before a NUL.
  const hwids_case cases[] = {
      {"empty", {}, EFI_NOT_FOUND, 0},
      // An entry exists only while its end lies before the section's end.
      {"one entry, 28 bytes", hwids_of({{DT, 0, 0}}, ""), EFI_NOT_FOUND, 0},
      {"one entry, 29 bytes", hwids_of({{DT, 0, 0}}, "\0"s), EFI_SUCCESS, 1},
      {"two entries, 56 bytes", hwids_of({{DT, 0, 0}, {FW, 0, 0}}, ""), EFI_SUCCESS, 1},
      {"two entries, 57 bytes", hwids_of({{DT, 0, 0}, {FW, 0, 0}}, "\0"s), EFI_SUCCESS, 2},
      {"end entry first", hwids_of({{0, 0, 0}, {DT, 0, 0}}, "\0"s), EFI_NOT_FOUND, 0},
      {"end entry stops the walk", hwids_of({{FW, 0, 0}, {0, 0, 0}, {0x30000000, 0, 0}}, "\0"s), EFI_SUCCESS, 1},
      {"low bits are not read", hwids_of({{DT | 0x0fffffff, 0, 0}}, "\0"s), EFI_SUCCESS, 1},
      {"type 3", hwids_of({{0x30000000, 0, 0}}, "\0"s), EFI_UNSUPPORTED, 0},
      {"type 0 with low bits", hwids_of({{0x00000001, 0, 0}}, "\0"s), EFI_UNSUPPORTED, 0},
      {"type 15 after a good entry", hwids_of({{DT, 0, 0}, {0xf0000000, 0, 0}}, "\0"s), EFI_UNSUPPORTED, 0},
      {"texts inside", hwids_of({{DT, 28, 31}}, "ab\0board\0"s), EFI_SUCCESS, 1},
      {"text ends at the last byte", hwids_of({{DT, 0, 30}}, "ab\0"s), EFI_SUCCESS, 1},
      {"name offset at the end", hwids_of({{DT, 31, 0}}, "ab\0"s), EFI_INVALID_PARAMETER, 0},
      {"compatible offset at the end", hwids_of({{FW, 0, 31}}, "ab\0"s), EFI_INVALID_PARAMETER, 0},
      {"name offset near 2^32", hwids_of({{DT, 0xfffffff8, 0}}, "ab\0"s), EFI_INVALID_PARAMETER, 0},
      {"compatible offset 2^32-1", hwids_of({{DT, 0, 0xffffffff}}, "ab\0"s), EFI_INVALID_PARAMETER, 0},
      {"text without its NUL", hwids_of({{DT, 0, 29}}, "\0ab"s), EFI_INVALID_PARAMETER, 0},
      {"bad offset in the second entry", hwids_of({{DT, 0, 0}, {DT, 0, 90}}, "\0"s), EFI_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No row has 99 entries, so finding 99 afterwards shows that a failing call did not write the
    // count.
    size_t n = 99;
    EXPECT_EQ(hwids_validate(c.section, &n), c.want);
    EXPECT_EQ(n, c.want == EFI_SUCCESS ? c.want_entries : 99u);
  }
}

TEST(hwids, texts_of_an_accepted_table) {
  using namespace std::string_literals;
  // "ab" occupies 28 and 29 and its NUL 30, which puts the second string at 31.
  const bytes section = hwids_of({{DT, 28, 31}}, "ab\0vendor,board\0"s);
  size_t n = 0;
  ASSERT_EQ(hwids_validate(section, &n), EFI_SUCCESS);
  EXPECT_EQ(hwids_text_at(section, 28), "ab");
  EXPECT_EQ(hwids_text_at(section, 31), "vendor,board");
  // Offset 0 lies inside the first entry, yet validation accepts it and it reads as an empty text.
  EXPECT_EQ(hwids_text_at(section, 0), "");
}

// The defaults describe a valid blob of 27 bytes: a header of 16, an id of 8 and a payload of 3.
struct efifw_spec {
  uint32_t magic = EFIFW_BLOB_MAGIC;
  uint32_t header_length = 16;
  uint32_t fwid_length = 8;
  uint32_t payload_length = 3;
  // Seven characters and the NUL make up the id length of 8. The explicit count keeps the NUL, at
  // which a plain C string would stop.
  std::string fwid = std::string("board-a\0", 8);
  size_t size = 16 + 8 + 3;  // memory size of the section
  size_t misalign = 0;
};

struct efifw_case {
  const char* name;
  efifw_spec spec;
  efi_status want;
  const char* want_fwid;
};

TEST(hwids, efifw_blob_validation) {
  const auto with = [](auto change) {
    efifw_spec s;
    change(s);
    return s;
  };
  // The large lengths are chosen so that a 32-bit sum would look small: 16 + 8 + 0xfffffffe wraps
  // to 22, 0xfffffff8 + 8 + 3 to 3 and 16 + 0xffffffff + 3 to 18, each below the section's 27
  // bytes.
  const efifw_case cases[] = {
      {"valid", {}, EFI_SUCCESS, "board-a"},
      {"payload ends before the section", with([](efifw_spec& s) { s.size = 64; }), EFI_SUCCESS, "board-a"},
      {"longer header", with([](efifw_spec& s) {
         // The id starts where the header ends, not at 16. The loop below writes fwid at 16, so
         // four filler bytes move the real id to 20.
         s.header_length = 20;
         s.fwid = std::string(4, 'x') + s.fwid;
         s.size += 4;
       }),
       EFI_SUCCESS, "board-a"},
      {"one byte too short", with([](efifw_spec& s) { s.size--; }), EFI_INVALID_PARAMETER, nullptr},
      {"shorter than a header", with([](efifw_spec& s) { s.size = 15; }), EFI_INVALID_PARAMETER, nullptr},
      {"bad magic", with([](efifw_spec& s) { s.magic = 0xdeadfeed; }), EFI_INVALID_PARAMETER, nullptr},
      {"header length 12", with([](efifw_spec& s) { s.header_length = 12; }), EFI_INVALID_PARAMETER, nullptr},
      {"id length 0", with([](efifw_spec& s) {
         // 16 + 0 + 11 is still 27, so the lengths add up and the zero id length alone is the
         // cause of the rejection.
         s.fwid_length = 0;
         s.payload_length = 11;
       }),
       EFI_INVALID_PARAMETER, nullptr},
      {"NUL inside the id", with([](efifw_spec& s) { s.fwid = std::string("boa\0d-a\0", 8); }), EFI_INVALID_PARAMETER,
       nullptr},
      {"no NUL in the id", with([](efifw_spec& s) { s.fwid = "board-ab"; }), EFI_INVALID_PARAMETER, nullptr},
      // Lengths that wrap a 32-bit sum must not pass as small.
      {"payload length 2^32-2", with([](efifw_spec& s) { s.payload_length = 0xfffffffe; }), EFI_INVALID_PARAMETER,
       nullptr},
      {"header length near 2^32", with([](efifw_spec& s) { s.header_length = 0xfffffff8; }), EFI_INVALID_PARAMETER,
       nullptr},
      {"id length 2^32-1", with([](efifw_spec& s) { s.fwid_length = 0xffffffff; }), EFI_INVALID_PARAMETER, nullptr},
      {"address 4 mod 8", with([](efifw_spec& s) { s.misalign = 4; }), EFI_INVALID_PARAMETER, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const efifw_spec& s = c.spec;
    // Rows that shrink size still have their header and id written in full, so the buffer takes
    // the larger of the two lengths; the validator is told only s.size.
    bytes b(s.size > 16 + s.fwid.size() ? s.size : 16 + s.fwid.size());
    put_le32(b, 0, s.magic);
    put_le32(b, 4, s.header_length);
    put_le32(b, 8, s.fwid_length);
    put_le32(b, 12, s.payload_length);
    std::memcpy(b.data() + 16, s.fwid.data(), s.fwid.size());
    // 64-bit words give an address divisible by 8, which misalign then shifts. The two extra words
    // leave room for that: 27 bytes get 5 words, 40 bytes, and need at most 31.
    std::vector<uint64_t> storage(b.size() / 8 + 2);
    auto* at = reinterpret_cast<uint8_t*>(storage.data()) + s.misalign;
    std::memcpy(at, b.data(), b.size());
    std::string_view fwid = "untouched";
    EXPECT_EQ(efifw_blob_validate({at, s.size}, &fwid), c.want);
    EXPECT_EQ(fwid, c.want_fwid ? c.want_fwid : "untouched");
  }
}

}  // namespace
