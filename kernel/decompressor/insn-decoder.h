#pragma once
// Decodes one x86 instruction from a byte buffer, in 32-bit or 64-bit mode: its length, opcode,
// operand and address sizes, prefixes, ModRM/SIB, displacement and immediates. The #VC handler
// needs them to emulate the instruction that trapped; nothing here executes it.

#include <cstddef>
#include <cstdint>

inline constexpr int INSN_MODE_32 = 0;
inline constexpr int INSN_MODE_64 = 1;
inline constexpr size_t INSN_MAX_LENGTH = 15;
// The buffer ended before the instruction did.
inline constexpr int INSN_ERR_NO_DATA = -61;
// Not a valid instruction.
inline constexpr int INSN_ERR_INVALID = -22;
// Length of the emulation marker (0F 0B "xen" or 0F 0B "kvm").
inline constexpr int INSN_EMULATE_PREFIX_SIZE = 5;

// Attribute word bits: one 32-bit word per opcode in the generated tables.
inline constexpr uint32_t INSN_ATTR_PREFIX_MASK = 0x1f;
inline constexpr uint32_t INSN_ATTR_ESCAPE_SHIFT = 5;
inline constexpr uint32_t INSN_ATTR_ESCAPE_MASK = 0x3u << INSN_ATTR_ESCAPE_SHIFT;
inline constexpr uint32_t INSN_ATTR_GROUP_SHIFT = 7;
inline constexpr uint32_t INSN_ATTR_GROUP_MASK = 0x1fu << INSN_ATTR_GROUP_SHIFT;
inline constexpr uint32_t INSN_ATTR_IMMEDIATE_SHIFT = 12;
inline constexpr uint32_t INSN_ATTR_IMMEDIATE_MASK = 0x7u << INSN_ATTR_IMMEDIATE_SHIFT;
inline constexpr uint32_t INSN_ATTR_MODRM = 1u << 15;
inline constexpr uint32_t INSN_ATTR_FORCE64 = 1u << 16;
inline constexpr uint32_t INSN_ATTR_IMMEDIATE2_BYTE = 1u << 17;
inline constexpr uint32_t INSN_ATTR_MOFFSET = 1u << 18;
inline constexpr uint32_t INSN_ATTR_VARIANT = 1u << 19;
inline constexpr uint32_t INSN_ATTR_VEX = 1u << 20;
inline constexpr uint32_t INSN_ATTR_VEX_ONLY = 1u << 21;
inline constexpr uint32_t INSN_ATTR_EVEX_ONLY = 1u << 22;
inline constexpr uint32_t INSN_ATTR_NO_REX2 = 1u << 23;
inline constexpr uint32_t INSN_ATTR_EVEX_SCALABLE = 1u << 25;
inline constexpr uint32_t INSN_ATTR_INVALID64 = 1u << 26;

// Prefix kinds (attribute bits 4-0).
enum insn_prefix_kind : uint32_t {
  INSN_PREFIX_NONE = 0,
  INSN_PREFIX_OPERAND_SIZE = 1,   // 0x66
  INSN_PREFIX_REP = 2,            // 0xF3
  INSN_PREFIX_REPNE = 3,          // 0xF2
  INSN_PREFIX_LOCK = 4,           // 0xF0
  INSN_PREFIX_CS = 5,             // 0x2E
  INSN_PREFIX_DS = 6,             // 0x3E
  INSN_PREFIX_ES = 7,             // 0x26
  INSN_PREFIX_FS = 8,             // 0x64
  INSN_PREFIX_GS = 9,             // 0x65
  INSN_PREFIX_SS = 10,            // 0x36
  INSN_PREFIX_ADDRESS_SIZE = 11,  // 0x67
  INSN_PREFIX_REX = 12,           // 0x40-0x4F
  INSN_PREFIX_VEX2 = 13,          // 0xC5
  INSN_PREFIX_VEX3 = 14,          // 0xC4
  INSN_PREFIX_EVEX = 15,          // 0x62
  INSN_PREFIX_REX2 = 16,          // 0xD5
  INSN_PREFIX_XOP = 17,           // 0x8F
};

// Immediate classes (attribute bits 14-12).
enum insn_immediate_class : uint32_t {
  INSN_IMMEDIATE_NONE = 0,
  INSN_IMMEDIATE_BYTE = 1,
  INSN_IMMEDIATE_WORD = 2,
  INSN_IMMEDIATE_DWORD = 3,
  INSN_IMMEDIATE_QWORD = 4,
  INSN_IMMEDIATE_FAR_POINTER = 5,
  INSN_IMMEDIATE_WORD_OR_DWORD = 6,
  INSN_IMMEDIATE_BY_OPERAND_SIZE = 7,
};

// One decoded element: its value (also as bytes), whether its stage is done, and how many bytes
// it took.
struct insn_field {
  union {
    int32_t value;
    uint8_t bytes[4];
  };
  uint8_t got;
  uint8_t count;
};

struct decoded_instruction {
  // Up to four distinct legacy prefixes, the last one read in bytes[3]; count includes repeats.
  insn_field prefixes;
  // REX (count 1) or REX2 (count 2: 0xD5 and its payload).
  insn_field rex;
  // VEX2, VEX3, EVEX or XOP bytes; a VEX2 prefix also records a third byte (see read_prefixes).
  insn_field vex;
  insn_field opcode;
  insn_field modrm;
  insn_field sib;
  // Sign-extended.
  insn_field displacement;
  // Also the low half of a 64-bit immediate or memory offset.
  insn_field immediate1;
  // Also the high half, the second immediate or the far-pointer selector.
  insn_field immediate2;

  int emulate_prefix_size;
  uint32_t attribute;
  uint8_t operand_size;
  uint8_t address_size;
  uint8_t length;
  uint8_t x86_64;
  const uint8_t* buffer;
  const uint8_t* end;
  const uint8_t* next;
};

// Fills the table pointer arrays; must run once before the first decode (the decompressor has no
// data relocations, so the pointers cannot be static initialisers).
void init_attribute_table_pointers();

// Decodes the instruction at buffer (at most min(length, 15) bytes are read). mode is
// INSN_MODE_64 or INSN_MODE_32. Returns 0, INSN_ERR_NO_DATA or INSN_ERR_INVALID.
int decode_instruction(decoded_instruction* insn, const uint8_t* buffer, size_t length, int mode);

// The stages. Each returns at once when its field is done and runs the earlier stages it needs;
// each returns 0, INSN_ERR_NO_DATA or INSN_ERR_INVALID.
void decoder_reset(decoded_instruction* insn, const uint8_t* buffer, size_t length, int mode);
int read_prefixes(decoded_instruction* insn);
int read_opcode(decoded_instruction* insn);
int read_modrm(decoded_instruction* insn);
int read_sib(decoded_instruction* insn);
int read_displacement(decoded_instruction* insn);
int read_immediates(decoded_instruction* insn);

// Attribute lookups. last_prefix_id: 1 for 0x66, 2 for 0xF3, 3 for 0xF2, else 0.
uint32_t primary_attribute(uint8_t opcode);
uint32_t escape_attribute(uint8_t opcode, int last_prefix_id, uint32_t escape_attribute_word);
uint32_t group_attribute(uint8_t modrm, int last_prefix_id, uint32_t group_attribute_word);
uint32_t vex_attribute(uint8_t opcode, int map, int pp);
uint32_t xop_attribute(uint8_t opcode, int map);

// Convenience views of a decoded record.
inline int insn_last_prefix_id(const decoded_instruction* insn) {
  uint32_t kind = insn->prefixes.bytes[3] == 0 ? 0 : primary_attribute(insn->prefixes.bytes[3]) & INSN_ATTR_PREFIX_MASK;
  return kind >= 1 && kind <= 3 ? static_cast<int>(kind) : 0;
}
inline bool insn_has_prefix(const decoded_instruction* insn, uint8_t byte) {
  for (int i = 0; i < 4; ++i)
    if (byte != 0 && insn->prefixes.bytes[i] == byte)
      return true;
  return false;
}
