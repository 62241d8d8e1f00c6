// The instruction decoder on hand-picked encodings: lengths, the recorded fields, and the two
// errors. (insn-oracle/ checks lengths against independent disassemblers on a generated corpus.)

#include "kernel/decompressor/insn-decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Decodes into one shared insn that tests read once decode() returns. The attribute tables are
// reached through pointers, so SetUp fills these before any test body decodes.
struct decoder_test : ::testing::Test {
  void SetUp() override { init_attribute_table_pointers(); }
  decoded_instruction insn{};
  // Passes the vector's exact size, so the decoder meets the end of the data right after the last
  // byte listed. It returns the decoder's status; the results stay in insn until the next call
  // overwrites them.
  int decode(const std::vector<uint8_t>& bytes, int mode = INSN_MODE_64) {
    return decode_instruction(&insn, bytes.data(), bytes.size(), mode);
  }
};

// Shared by the table of good encodings and the table of refused ones. The latter sets length to 0
// and does not read it.
struct length_case {
  const char* name;
  std::vector<uint8_t> bytes;
  int mode;
  int length;
};

// Each buffer holds exactly its instruction. A decoder that wants a byte too many gets
// INSN_ERR_NO_DATA, and one that stops early gives a smaller length, so both mistakes show.
TEST_F(decoder_test, lengths_of_the_instructions_the_exception_handler_meets) {
  // Several cases differ only in what must steer the decoder. F6 00 has ModRM.reg 0 (test) and
  // takes an immediate, while F7 10 has reg 2 (not) and takes none. C4 00 in 32-bit mode is LES
  // because mod is not 3, and D5 is AAD in 32-bit mode but the REX2 prefix in 64-bit mode.
  const length_case cases[] = {
      {"cpuid", {0x0f, 0xa2}, INSN_MODE_64, 2},
      {"out dx, al", {0xee}, INSN_MODE_64, 1},
      {"out dx, ax", {0x66, 0xed}, INSN_MODE_64, 2},
      {"rep insb", {0xf3, 0x6c}, INSN_MODE_64, 2},
      {"rdtscp", {0x0f, 0x01, 0xf9}, INSN_MODE_64, 3},
      {"in al, imm8", {0xe4, 0x80}, INSN_MODE_64, 2},
      {"mov [rip+d32], imm32", {0xc7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, INSN_MODE_64, 10},
      {"mov rax, imm64", {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, INSN_MODE_64, 10},
      {"mov eax, [moffs64]", {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, INSN_MODE_64, 9},
      {"mov eax, [moffs32] (67)", {0x67, 0xa1, 1, 2, 3, 4}, INSN_MODE_64, 6},
      {"mov eax, [moffs16] (32-bit, 67)", {0x67, 0xa1, 1, 2}, INSN_MODE_32, 4},
      {"movzx eax, word [rbx+rcx*4+d8]", {0x0f, 0xb7, 0x44, 0x8b, 0x10}, INSN_MODE_64, 5},
      {"mov [sib base 5, mod 0]", {0x89, 0x04, 0x25, 1, 2, 3, 4}, INSN_MODE_64, 7},
      {"16-bit [bp+si+d16]", {0x67, 0x8b, 0x82, 1, 2}, INSN_MODE_32, 5},
      {"16-bit [d16]", {0x67, 0x8b, 0x06, 1, 2}, INSN_MODE_32, 5},
      {"test byte [rax], imm8", {0xf6, 0x00, 0x12}, INSN_MODE_64, 3},
      {"test word [rax], imm16", {0x66, 0xf7, 0x00, 1, 2}, INSN_MODE_64, 5},
      {"not dword [rax]", {0xf7, 0x10}, INSN_MODE_64, 2},
      {"enter imm16, imm8", {0xc8, 1, 2, 3}, INSN_MODE_64, 4},
      {"call far ptr16:32", {0x9a, 1, 2, 3, 4, 5, 6}, INSN_MODE_32, 7},
      {"call far ptr16:16", {0x66, 0x9a, 1, 2, 3, 4}, INSN_MODE_32, 6},
      {"les in 32-bit mode", {0xc4, 0x00}, INSN_MODE_32, 2},
      {"vex2 vmovdqu", {0xc5, 0xfe, 0x6f, 0x00}, INSN_MODE_64, 4},
      {"vex3 vpshufb", {0xc4, 0xe2, 0x79, 0x00, 0xc1}, INSN_MODE_64, 5},
      {"vex3 vpermq imm8", {0xc4, 0xe3, 0xfd, 0x00, 0xc1, 0x1b}, INSN_MODE_64, 6},
      {"evex vaddps zmm", {0x62, 0xf1, 0x74, 0x48, 0x58, 0xc2}, INSN_MODE_64, 6},
      {"xop vpcmov", {0x8f, 0xe8, 0x78, 0xa2, 0xc1, 0x20}, INSN_MODE_64, 6},
      {"xop bextr imm32", {0x8f, 0xea, 0x78, 0x10, 0xc1, 1, 2, 3, 4}, INSN_MODE_64, 9},
      {"pop [rax] (not xop)", {0x8f, 0x00}, INSN_MODE_64, 2},
      {"rex2 mov r16, imm32", {0xd5, 0x18, 0xc7, 0xc0, 1, 2, 3, 4}, INSN_MODE_64, 8},
      {"rex2 map 1 cpuid", {0xd5, 0x80, 0xa2}, INSN_MODE_64, 3},
      {"aad imm8 in 32-bit mode", {0xd5, 0x0a}, INSN_MODE_32, 2},
      {"kvm marker, cpuid", {0x0f, 0x0b, 'k', 'v', 'm', 0x0f, 0xa2}, INSN_MODE_64, 7},
      {"xen marker, cpuid", {0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}, INSN_MODE_64, 7},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length means nothing after a failed decode, so a failure here ends the test; a wrong
    // length below still lets the remaining cases run.
    ASSERT_EQ(decode(c.bytes, c.mode), 0);
    EXPECT_EQ(insn.length, c.length);
  }
}

TEST_F(decoder_test, records_the_fields) {
  ASSERT_EQ(decode({0x0f, 0xa2}), 0);
  EXPECT_EQ(insn.opcode.count, 2);
  EXPECT_EQ(insn.opcode.bytes[0], 0x0f);
  EXPECT_EQ(insn.opcode.bytes[1], 0xa2);
  EXPECT_EQ(insn.modrm.count, 0);

  // F9 selects rdtscp, yet it is recorded as a ModRM byte and not as a third opcode byte.
  ASSERT_EQ(decode({0x0f, 0x01, 0xf9}), 0);
  EXPECT_EQ(insn.modrm.count, 1);
  EXPECT_EQ(insn.modrm.bytes[0], 0xf9);

  ASSERT_EQ(decode({0xf3, 0x6c}), 0);
  // Byte 3 is kept for the last prefix read, even when it is the only one. A count of 1 therefore
  // does not mean that only byte 0 is filled.
  EXPECT_EQ(insn.prefixes.bytes[3], 0xf3);
  EXPECT_EQ(insn.prefixes.count, 1);

  ASSERT_EQ(decode({0x66, 0xed}), 0);
  EXPECT_EQ(insn.operand_size, 2);

  // ModRM 44 is mod 1, rm 4: a SIB byte follows, then an 8-bit displacement. F0 is sign-extended,
  // giving -16.
  ASSERT_EQ(decode({0x8b, 0x44, 0x24, 0xf0}), 0);
  EXPECT_EQ(insn.sib.bytes[0], 0x24);
  EXPECT_EQ(insn.displacement.value, -16);

  // A 64-bit immediate is split in two: the low four bytes go to immediate1 and the high four to
  // immediate2, each little-endian.
  ASSERT_EQ(decode({0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}), 0);
  EXPECT_EQ(insn.operand_size, 8);
  EXPECT_EQ(static_cast<uint32_t>(insn.immediate1.value), 0x04030201u);
  EXPECT_EQ(static_cast<uint32_t>(insn.immediate2.value), 0x08070605u);

  // The byte immediate is sign-extended to -1. The operand size is 8 without REX.W, as a push
  // defaults to 64 bits in this mode.
  ASSERT_EQ(decode({0x6a, 0xff}), 0);
  EXPECT_EQ(insn.immediate1.value, -1);
  EXPECT_EQ(insn.operand_size, 8);

  // The word comes first in the encoding and lands in immediate1 (34 12 is 0x1234); the byte after
  // it goes to immediate2.
  ASSERT_EQ(decode({0xc8, 0x34, 0x12, 0x05}), 0);
  EXPECT_EQ(insn.immediate1.value, 0x1234);
  EXPECT_EQ(insn.immediate2.value, 5);

  // For a far pointer immediate1 takes the offset and immediate2 the selector that follows it.
  ASSERT_EQ(decode({0x9a, 1, 2, 3, 4, 0x08, 0x00}, INSN_MODE_32), 0);
  EXPECT_EQ(static_cast<uint32_t>(insn.immediate1.value), 0x04030201u);
  EXPECT_EQ(insn.immediate2.value, 8);

  // Prefix 67 picks the next smaller address size of the mode: 8 becomes 4 in 64-bit mode, 4
  // becomes 2 in 32-bit mode.
  ASSERT_EQ(decode({0x67, 0x8b, 0x00}), 0);
  EXPECT_EQ(insn.address_size, 4);
  ASSERT_EQ(decode({0x67, 0x8b, 0x00}, INSN_MODE_32), 0);
  EXPECT_EQ(insn.address_size, 2);

  ASSERT_EQ(decode({0xc5, 0xf9, 0x6f, 0xc1}), 0);
  EXPECT_EQ(insn.vex.count, 2);
  // The two-byte form has no third byte, but bytes[2] is filled as if it had: F9 with bit 7
  // cleared is 79. Bit 7 is R in the short form and W in the long one, so copying it unchanged
  // would set W by mistake.
  EXPECT_EQ(insn.vex.bytes[2], 0x79);

  ASSERT_EQ(decode({0x0f, 0x0b, 'k', 'v', 'm', 0x0f, 0xa2}), 0);
  // The marker is 0F 0B plus three letters, five bytes. They count towards the length, but the
  // opcode starts after them.
  EXPECT_EQ(insn.emulate_prefix_size, 5);
  EXPECT_EQ(insn.opcode.bytes[1], 0xa2);
}

TEST_F(decoder_test, repeated_prefixes_are_recorded_once) {
  ASSERT_EQ(decode({0x66, 0x66, 0x66, 0x66, 0x66, 0x90}), 0);
  EXPECT_EQ(insn.operand_size, 2);
  // The count is of prefix bytes read, repeats included, so it can exceed the four slots of the
  // record. Repeating 66 does not toggle the operand size back either.
  EXPECT_EQ(insn.prefixes.count, 5);
  EXPECT_EQ(insn.length, 6);

  // The last prefix read moves to byte 3; what byte 3 held takes its place.
  ASSERT_EQ(decode({0xf2, 0x2e, 0x3e, 0x26, 0xf2, 0x90}), 0);
  EXPECT_EQ(insn.prefixes.bytes[3], 0xf2);
  EXPECT_EQ(insn.prefixes.bytes[0], 0x26);
  EXPECT_EQ(insn.prefixes.count, 5);

  ASSERT_EQ(decode({0x66, 0xf3, 0x90}), 0);
  EXPECT_EQ(insn.prefixes.bytes[3], 0xf3);
  EXPECT_TRUE(insn_has_prefix(&insn, 0x66));
  // The id follows the last prefix, F3, while 66 can still be found in the record.
  EXPECT_EQ(insn_last_prefix_id(&insn), 2);
}

TEST_F(decoder_test, a_fifth_distinct_prefix_is_refused_not_taken_for_the_opcode) {
  // 3E is the fifth distinct prefix here. In the next call the fifth byte repeats 66, needs no new
  // slot, and the decode succeeds.
  EXPECT_EQ(decode({0x66, 0x67, 0xf3, 0x2e, 0x3e, 0x90}), INSN_ERR_INVALID);
  EXPECT_EQ(decode({0x66, 0x67, 0xf3, 0x2e, 0x66, 0x90}), 0);
  EXPECT_EQ(insn.length, 6);
}

TEST_F(decoder_test, invalid_in_64_bit_mode_keeps_only_that_mark) {
  // The decode reports success, so a caller has to test the attribute to learn that the
  // instruction is invalid. The usual attribute bits are gone with it, so no immediate is read and
  // the length is 1, against 7 for the same bytes in 32-bit mode.
  ASSERT_EQ(decode({0x9a, 1, 2, 3, 4, 5, 6}), 0);
  EXPECT_EQ(insn.attribute, INSN_ATTR_INVALID64);
  EXPECT_EQ(insn.length, 1);
}

TEST_F(decoder_test, invalid_encodings) {
  // The map number is the low five bits of the second byte: E0 gives 0, E7 gives 7, EB gives 11.
  // In the group case ModRM C8 has reg 1.
  const length_case cases[] = {
      // The XOP maps start at 8: map 0 with ModRM.reg bits set must not index before the tables.
      {"xop map 0", {0x8f, 0xe0, 0x78, 0xa2, 0xc1, 0x00}, INSN_MODE_64, 0},
      {"xop map 7", {0x8f, 0xe7, 0x78, 0xa2, 0xc1, 0x00}, INSN_MODE_64, 0},
      {"xop map 11", {0x8f, 0xeb, 0x78, 0x10, 0xc1, 0x00}, INSN_MODE_64, 0},
      {"xop opcode outside the map", {0x8f, 0xe8, 0x78, 0x00, 0xc1, 0x00}, INSN_MODE_64, 0},
      {"vex map 0", {0xc4, 0xe0, 0x79, 0x00, 0xc1}, INSN_MODE_64, 0},
      {"vex group member not under vex", {0xc5, 0xf9, 0x71, 0xc8, 0x01}, INSN_MODE_64, 0},
      {"evex-only map under vex", {0xc4, 0xe5, 0x78, 0x58, 0xc1}, INSN_MODE_64, 0},
      {"vex-only opcode without vex", {0x0f, 0x38, 0xf2, 0xc1}, INSN_MODE_64, 0},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes, c.mode), INSN_ERR_INVALID);
  }
}

TEST_F(decoder_test, a_short_buffer_gives_no_data) {
  EXPECT_EQ(decode({0x0f}), INSN_ERR_NO_DATA);
  EXPECT_EQ(decode({}), INSN_ERR_NO_DATA);
  // C4 in 32-bit mode is LES or VEX depending on the next byte, so without that byte the decoder
  // must report missing data and not pick one.
  EXPECT_EQ(decode({0xc4}, INSN_MODE_32), INSN_ERR_NO_DATA);
  // Fifteen bytes at most: a sixteenth is never read.
  std::vector<uint8_t> long_nop(14, 0x66);
  // Fourteen prefixes and the opcode make 15 bytes, which still decode. One more prefix pushes the
  // opcode to the sixteenth byte, and the answer is INSN_ERR_NO_DATA although the buffer holds it.
  long_nop.push_back(0x90);
  EXPECT_EQ(decode(long_nop), 0);
  long_nop.insert(long_nop.begin(), 0x66);
  EXPECT_EQ(decode(long_nop), INSN_ERR_NO_DATA);
}

TEST_F(decoder_test, stages_run_the_earlier_ones_and_return_at_once_when_done) {
  const uint8_t bytes[] = {0x66, 0xc7, 0x00, 0x34, 0x12};
  // The stages are called directly here, so the reset that binds insn to the buffer has to come
  // first.
  decoder_reset(&insn, bytes, sizeof(bytes), INSN_MODE_64);
  ASSERT_EQ(read_modrm(&insn), 0);
  EXPECT_TRUE(insn.prefixes.got && insn.opcode.got && insn.modrm.got);
  EXPECT_FALSE(insn.immediate1.got);
  const uint8_t* after_modrm = insn.next;
  ASSERT_EQ(read_opcode(&insn), 0);
  // Asking for a finished stage again must leave next alone; otherwise the opcode would be read a
  // second time from the bytes after ModRM.
  EXPECT_EQ(insn.next, after_modrm);
  ASSERT_EQ(read_immediates(&insn), 0);
  // The repeat must not consume two more bytes: next has to stop at the end of the five-byte
  // buffer.
  ASSERT_EQ(read_immediates(&insn), 0);
  EXPECT_EQ(insn.next, bytes + sizeof(bytes));
  EXPECT_EQ(insn.immediate1.value, 0x1234);
}

TEST(insn_attributes, table_entries) {
  init_attribute_table_pointers();
  // The values are raw numbers and not built from the INSN_ATTR names, so a change to the bit
  // layout shows here as well as a change to an entry.
  const struct {
    uint8_t opcode;
    uint32_t attr;
  } primary[] = {{0x0f, 0x20},     {0x66, 0x1},      {0x26, 0x7},    {0x40, 0xc},     {0x4f, 0xc},
                 {0xc4, 0x800e},   {0xc5, 0x800d},   {0x62, 0x800f}, {0x8f, 0x18111}, {0xd5, 0x1010},
                 {0x6a, 0x11000},  {0x68, 0x6000},   {0xb8, 0x7000}, {0xc8, 0x22000}, {0x9a, 0x4005000},
                 {0xa0, 0x840000}, {0xe4, 0x801000}, {0x80, 0x9080}};
  for (const auto& p : primary)
    EXPECT_EQ(primary_attribute(p.opcode), p.attr) << int{p.opcode};
  // A group without a table gives the opcode's own attribute without its group bits.
  EXPECT_EQ(group_attribute(0x00, 0, 0x9080), 0x9000u);
  EXPECT_EQ(group_attribute(0x00, 0, primary_attribute(0xf6)) & INSN_ATTR_IMMEDIATE_MASK,
            INSN_IMMEDIATE_BYTE << INSN_ATTR_IMMEDIATE_SHIFT);
  EXPECT_EQ(escape_attribute(0xa2, 0, 0x20), 0u);
  // The third argument is the attribute of the escape byte before: 0x20 is the entry of 0F above,
  // and 38 after it yields a further escape, 0x40.
  EXPECT_EQ(escape_attribute(0x38, 0, 0x20), 0x40u);
  // Map numbers outside the tables must give 0. The map field has five bits, so 32 cannot come
  // from an encoding and tests the bound itself.
  EXPECT_EQ(vex_attribute(0x58, 0, 0), 0u);
  EXPECT_EQ(vex_attribute(0x58, 32, 0), 0u);
  EXPECT_EQ(xop_attribute(0xa2, 7), 0u);
  EXPECT_EQ(xop_attribute(0xa2, 32), 0u);
  EXPECT_NE(xop_attribute(0xa2, 8) & INSN_ATTR_VEX, 0u);
}

}  // namespace
