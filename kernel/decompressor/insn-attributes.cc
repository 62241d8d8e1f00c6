// The attribute tables of the instruction decoder, generated at compile time from the x86 opcode
// map written below as ranges of opcodes sharing one attribute, and their lookups.

#include <cstddef>
#include <cstdint>

#include "kernel/decompressor/insn-decoder.h"

namespace {

// The prefix kind fills the lowest bits of an attribute word unshifted, so masking the word gives
// a value that compares directly with the enumerators.
constexpr uint32_t kind(insn_prefix_kind k) {
  return static_cast<uint32_t>(k);
}
// The number picks the row of escape_tables that describes the next opcode byte: 1 after 0F, 2
// after 0F 38, 3 after 0F 3A. Zero means that no further opcode byte follows.
constexpr uint32_t escape(uint32_t e) {
  return e << INSN_ATTR_ESCAPE_SHIFT;
}
// Zero in this field means no group, so group numbers start at 1. They must stay below 32, the
// number of rows in group_tables.
constexpr uint32_t group(uint32_t g) {
  return g << INSN_ATTR_GROUP_SHIFT;
}
// The class is a number, not a set of flags, so an entry can hold only one: ORing two together
// would read as some other class. A further byte immediate has its own flag,
// INSN_ATTR_IMMEDIATE2_BYTE, as on C8.
constexpr uint32_t immediate(insn_immediate_class c) {
  return static_cast<uint32_t>(c) << INSN_ATTR_IMMEDIATE_SHIFT;
}

constexpr uint32_t M = INSN_ATTR_MODRM;
constexpr uint32_t IB = immediate(INSN_IMMEDIATE_BYTE);
constexpr uint32_t IW = immediate(INSN_IMMEDIATE_WORD);
constexpr uint32_t IZ = immediate(INSN_IMMEDIATE_WORD_OR_DWORD);
constexpr uint32_t IV = immediate(INSN_IMMEDIATE_BY_OPERAND_SIZE);
constexpr uint32_t ID = immediate(INSN_IMMEDIATE_DWORD);
constexpr uint32_t AP = immediate(INSN_IMMEDIATE_FAR_POINTER);
constexpr uint32_t F64 = INSN_ATTR_FORCE64;
constexpr uint32_t I64 = INSN_ATTR_INVALID64;
constexpr uint32_t V = INSN_ATTR_VEX;
// The VEX bit has to be present here too, because the decoder accepts a VEX-family prefix only
// where that bit ends up set. The second bit makes read_opcode refuse the opcode when no such
// prefix came before it.
constexpr uint32_t VO = INSN_ATTR_VEX | INSN_ATTR_VEX_ONLY;
// As with VO, the VEX bit lets the opcode pass under a prefix; the EVEX-only bit then makes
// read_vex_opcode refuse it unless that prefix is EVEX.
constexpr uint32_t EO = INSN_ATTR_VEX | INSN_ATTR_EVEX_ONLY;
// Marks an entry that changes with 66, F3 or F2. Without the mark escape_attribute ignores the
// prefix and keeps the base entry.
constexpr uint32_t VAR = INSN_ATTR_VARIANT;
constexpr uint32_t NR2 = INSN_ATTR_NO_REX2;

// Group numbers of the opcodes whose meaning depends on ModRM.reg.
enum : uint32_t {
  // A group needs a row in group_tables only when ModRM.reg changes an attribute. Group 1 has
  // none: its members all take the immediate named in the opcode's entry, which group_attribute
  // then returns with just the group number removed.
  G1 = 1,           // 80-83
  G1A = 2,          // 8F
  G2 = 3,           // C0, C1, D0-D3
  G3_BYTE = 4,      // F6
  G3 = 5,           // F7
  G4 = 6,           // FE
  G5 = 7,           // FF
  G6 = 8,           // 0F 00
  G7 = 9,           // 0F 01
  G8 = 10,          // 0F BA
  G9 = 11,          // 0F C7
  G10 = 12,         // 0F B9
  G11_BYTE = 13,    // C6
  G11 = 14,         // C7
  G12 = 15,         // 0F 71
  G13 = 16,         // 0F 72
  G14 = 17,         // 0F 73
  G15 = 18,         // 0F AE
  G16 = 19,         // 0F 18
  G17 = 20,         // VEX 0F 38 F3
  G18 = 21,         // EVEX 0F 38 C6, C7 (gather and scatter prefetches)
  G_PREFETCH = 22,  // 0F 0D
  G_XOP9_01 = 23,
  G_XOP9_02 = 24,
  G_XOP9_12 = 25,
  G_XOP10_12 = 26,
};

// Both ends are included, so a single opcode is written with first equal to last.
struct attr_range {
  uint8_t first;
  uint8_t last;
  uint32_t attr;
};

// The array is wrapped in a struct because a function cannot return a bare array, and build()
// returns whole tables at compile time.
template <size_t N>
struct attr_table {
  uint32_t entry[N];
};

// Later ranges replace what earlier ones set, so a list reads from the general to the exceptions.
template <size_t N, size_t R>
constexpr attr_table<N> build(const attr_range (&ranges)[R]) {
  // Zeroing first gives every opcode outside the ranges the attribute 0: no ModRM, no immediate,
  // no prefix and no VEX form.
  attr_table<N> table{};
  // Each assignment replaces the whole word, so an exception must repeat the bits it wants to
  // keep. 0F 70 first gets M | V from 50-7F and then M | IB | V; 0F 77 gets V alone and so loses
  // its ModRM. The counter is a size_t because a uint8_t could never exceed a last of 0xff and the
  // loop would not end.
  for (const attr_range& r : ranges)
    for (size_t op = r.first; op <= r.last; ++op)
      table.entry[op] = r.attr;
  return table;
}

// One-byte opcodes.
constexpr attr_range primary_ranges[] = {
    // The eight arithmetic rows: Eb,Gb Ev,Gv Gb,Eb Gv,Ev AL,Ib eAX,Iz.
    {0x00, 0x03, M},
    {0x04, 0x04, IB},
    {0x05, 0x05, IZ},
    {0x08, 0x0b, M},
    {0x0c, 0x0c, IB},
    {0x0d, 0x0d, IZ},
    {0x10, 0x13, M},
    {0x14, 0x14, IB},
    {0x15, 0x15, IZ},
    {0x18, 0x1b, M},
    {0x1c, 0x1c, IB},
    {0x1d, 0x1d, IZ},
    {0x20, 0x23, M},
    {0x24, 0x24, IB},
    {0x25, 0x25, IZ},
    {0x28, 0x2b, M},
    {0x2c, 0x2c, IB},
    {0x2d, 0x2d, IZ},
    {0x30, 0x33, M},
    {0x34, 0x34, IB},
    {0x35, 0x35, IZ},
    {0x38, 0x3b, M},
    {0x3c, 0x3c, IB},
    {0x3d, 0x3d, IZ},
    // Segment pushes and pops, BCD adjustments.
    {0x06, 0x07, I64},
    {0x0e, 0x0e, I64},
    {0x16, 0x17, I64},
    {0x1e, 0x1f, I64},
    {0x27, 0x27, I64},
    {0x2f, 0x2f, I64},
    {0x37, 0x37, I64},
    {0x3f, 0x3f, I64},
    {0x0f, 0x0f, escape(1)},
    {0x26, 0x26, kind(INSN_PREFIX_ES)},
    {0x2e, 0x2e, kind(INSN_PREFIX_CS)},
    {0x36, 0x36, kind(INSN_PREFIX_SS)},
    {0x3e, 0x3e, kind(INSN_PREFIX_DS)},
    {0x40, 0x4f, kind(INSN_PREFIX_REX)},
    {0x50, 0x5f, F64},
    {0x60, 0x61, I64},
    {0x62, 0x62, kind(INSN_PREFIX_EVEX) | M},
    {0x63, 0x63, M},
    {0x64, 0x64, kind(INSN_PREFIX_FS)},
    {0x65, 0x65, kind(INSN_PREFIX_GS)},
    {0x66, 0x66, kind(INSN_PREFIX_OPERAND_SIZE)},
    {0x67, 0x67, kind(INSN_PREFIX_ADDRESS_SIZE)},
    {0x68, 0x68, IZ},
    {0x69, 0x69, M | IZ},
    {0x6a, 0x6a, IB | F64},
    {0x6b, 0x6b, M | IB},
    {0x70, 0x7f, IB | F64 | NR2},
    {0x80, 0x80, group(G1) | M | IB},
    {0x81, 0x81, group(G1) | M | IZ},
    {0x82, 0x82, group(G1) | M | IB | I64},
    {0x83, 0x83, group(G1) | M | IB},
    {0x84, 0x8e, M},
    {0x8f, 0x8f, kind(INSN_PREFIX_XOP) | group(G1A) | M | F64},
    {0x9a, 0x9a, AP | I64},
    {0x9c, 0x9d, F64},
    {0xa0, 0xa3, INSN_ATTR_MOFFSET | NR2},
    {0xa8, 0xa8, IB},
    {0xa9, 0xa9, IZ},
    {0xb0, 0xb7, IB},
    {0xb8, 0xbf, IV},
    {0xc0, 0xc1, group(G2) | M | IB},
    {0xc2, 0xc2, IW | F64},
    {0xc3, 0xc3, F64},
    {0xc4, 0xc4, kind(INSN_PREFIX_VEX3) | M},
    {0xc5, 0xc5, kind(INSN_PREFIX_VEX2) | M},
    {0xc6, 0xc6, group(G11_BYTE) | M | IB},
    {0xc7, 0xc7, group(G11) | M | IZ},
    {0xc8, 0xc8, IW | INSN_ATTR_IMMEDIATE2_BYTE},
    {0xc9, 0xc9, F64},
    {0xca, 0xca, IW},
    {0xcd, 0xcd, IB},
    {0xce, 0xce, I64},
    {0xd0, 0xd3, group(G2) | M},
    {0xd4, 0xd4, IB | I64},
    {0xd5, 0xd5, kind(INSN_PREFIX_REX2) | IB},
    {0xd6, 0xd6, I64},
    {0xd8, 0xdf, M},
    {0xe0, 0xe3, IB | F64 | NR2},
    {0xe4, 0xe7, IB | NR2},
    {0xe8, 0xe9, IZ | F64 | NR2},
    {0xea, 0xea, AP | I64 | NR2},
    {0xeb, 0xeb, IB | F64 | NR2},
    {0xf0, 0xf0, kind(INSN_PREFIX_LOCK)},
    {0xf2, 0xf2, kind(INSN_PREFIX_REPNE)},
    {0xf3, 0xf3, kind(INSN_PREFIX_REP)},
    {0xf6, 0xf6, group(G3_BYTE) | M},
    {0xf7, 0xf7, group(G3) | M},
    {0xfe, 0xfe, group(G4) | M},
    {0xff, 0xff, group(G5) | M},
};

// 0F xx; VEX and EVEX map 1 use the same entries.
constexpr attr_range escape1_ranges[] = {
    {0x00, 0x00, group(G6) | M},
    {0x01, 0x01, group(G7) | M},
    {0x02, 0x03, M},
    {0x0d, 0x0d, group(G_PREFETCH) | M},
    {0x0f, 0x0f, M | IB},  // 3DNow!: the opcode is the immediate
    {0x10, 0x17, M | V},
    {0x18, 0x18, group(G16) | M},
    {0x19, 0x1f, M},
    {0x20, 0x23, M},
    {0x28, 0x2f, M | V},
    {0x38, 0x38, escape(2)},
    {0x3a, 0x3a, escape(3)},
    {0x40, 0x4f, M},
    {0x41, 0x42, M | V},
    {0x44, 0x47, M | V},
    {0x4a, 0x4b, M | V},
    {0x50, 0x7f, M | V},
    {0x70, 0x70, M | IB | V},
    {0x71, 0x71, group(G12) | M | IB},
    {0x72, 0x72, group(G13) | M | IB},
    {0x73, 0x73, group(G14) | M | IB},
    {0x77, 0x77, V},
    {0x78, 0x78, M | F64 | V | VAR},
    {0x79, 0x79, M | F64 | V | VAR},
    {0x7a, 0x7b, M | V},
    {0x80, 0x8f, IZ | F64 | NR2},
    {0x90, 0x93, M | V},
    {0x94, 0x97, M},
    {0x98, 0x99, M | V},
    {0x9a, 0x9f, M},
    {0xa0, 0xa1, F64},
    {0xa3, 0xa3, M},
    {0xa4, 0xa4, M | IB},
    {0xa5, 0xa5, M},
    {0xa6, 0xa7, M},  // VIA PadLock, register forms only
    {0xa8, 0xa9, F64},
    {0xab, 0xab, M},
    {0xac, 0xac, M | IB},
    {0xad, 0xad, M},
    {0xae, 0xae, group(G15) | M},
    {0xaf, 0xaf, M},
    {0xb0, 0xbf, M},
    {0xb9, 0xb9, group(G10) | M},
    {0xba, 0xba, group(G8) | M | IB},
    {0xc0, 0xc1, M},
    {0xc2, 0xc2, M | IB | V},
    {0xc3, 0xc3, M},
    {0xc4, 0xc6, M | IB | V},
    {0xc7, 0xc7, group(G9) | M},
    {0xd0, 0xfe, M | V},
    {0xff, 0xff, M},
};

// With 66 or F2 the AMD extract/insert pair takes two byte immediates (0F 78) or none (0F 79).
constexpr attr_range escape1_66_f2_ranges[] = {
    {0x78, 0x78, M | IB | INSN_ATTR_IMMEDIATE2_BYTE | V},
    {0x79, 0x79, M | V},
};

// 0F 38 xx; VEX and EVEX map 2. Every member takes a ModRM and no immediate.
constexpr attr_range escape2_ranges[] = {
    // Forms only VEX or EVEX encodes.
    {0x00, 0x4f, M | VO},
    {0x50, 0x55, M | VO},
    {0x58, 0x5e, M | VO},
    {0x62, 0x68, M | VO},
    {0x70, 0x7f, M | VO},
    {0x83, 0x83, M | VO},
    {0x88, 0x9f, M | VO},
    {0xa0, 0xbf, M | VO},
    {0xc4, 0xc4, M | VO},
    {0xc6, 0xc7, group(G18) | M | INSN_ATTR_VEX_ONLY},
    {0xf2, 0xf2, M | VO},
    {0xf3, 0xf3, group(G17) | M | INSN_ATTR_VEX_ONLY},
    {0xf5, 0xf7, M | VO},
    // Legacy SSSE3, SSE4, SHA, AES and the rest; those that VEX also encodes keep bit 20.
    {0x00, 0x0b, M | V},
    {0x10, 0x10, M | V},
    {0x14, 0x15, M | V},
    {0x17, 0x17, M | V},
    {0x1c, 0x1e, M | V},
    {0x20, 0x25, M | V},
    {0x28, 0x2b, M | V},
    {0x30, 0x35, M | V},
    {0x37, 0x41, M | V},
    {0x80, 0x82, M},
    {0xc8, 0xcd, M | V},
    {0xcf, 0xcf, M | V},
    {0xdb, 0xdf, M | V},
    {0xf0, 0xf1, M},
    {0xf5, 0xf6, M | V},
    {0xf8, 0xfb, M},
    {0xd8, 0xda, M},
};

// 0F 3A xx; VEX and EVEX map 3. Every member takes a ModRM and a byte immediate.
constexpr attr_range escape3_ranges[] = {
    {0x00, 0x7f, M | IB | VO}, {0xc2, 0xc2, M | IB | VO}, {0xce, 0xcf, M | IB | VO}, {0xde, 0xde, M | IB | VO},
    {0xf0, 0xf0, M | IB | VO}, {0x08, 0x0f, M | IB | V},  {0x14, 0x17, M | IB | V},  {0x20, 0x22, M | IB | V},
    {0x40, 0x42, M | IB | V},  {0x44, 0x44, M | IB | V},  {0x60, 0x63, M | IB | V},  {0xcc, 0xcc, M | IB},
    {0xce, 0xcf, M | IB | V},  {0xdf, 0xdf, M | IB | V},
};

// EVEX maps 5 and 6 (half-precision arithmetic): ModRM, no immediate.
constexpr attr_range evex_map5_ranges[] = {
    {0x10, 0x11, M | EO}, {0x1d, 0x1d, M | EO}, {0x2a, 0x2f, M | EO}, {0x51, 0x51, M | EO},
    {0x58, 0x5f, M | EO}, {0x6e, 0x6e, M | EO}, {0x78, 0x7e, M | EO},
};
// Map 6 shares its opcode numbers with other maps but not their attributes: 0x13 here is
// EVEX-only, while 0F 13 also has a legacy form.
constexpr attr_range evex_map6_ranges[] = {
    {0x13, 0x13, M | EO}, {0x2c, 0x2d, M | EO}, {0x42, 0x43, M | EO}, {0x4c, 0x4f, M | EO}, {0x56, 0x57, M | EO},
    {0x96, 0x9f, M | EO}, {0xa6, 0xaf, M | EO}, {0xb6, 0xbf, M | EO}, {0xd6, 0xd7, M | EO},
};

// XOP maps 8 (byte immediate), 9 (none) and 10 (dword immediate).
constexpr attr_range xop8_ranges[] = {
    {0x85, 0x87, M | IB | V}, {0x8e, 0x8f, M | IB | V}, {0x95, 0x97, M | IB | V}, {0x9e, 0x9f, M | IB | V},
    {0xa2, 0xa3, M | IB | V}, {0xa6, 0xa6, M | IB | V}, {0xb6, 0xb6, M | IB | V}, {0xc0, 0xc3, M | IB | V},
    {0xcc, 0xcf, M | IB | V}, {0xec, 0xef, M | IB | V},
};
// The grouped entries carry V themselves, unlike those of the 0F map. For XOP, read_vex_opcode
// tests the bit before ModRM has been read and makes no exception for groups.
constexpr attr_range xop9_ranges[] = {
    {0x01, 0x01, group(G_XOP9_01) | M | V},
    {0x02, 0x02, group(G_XOP9_02) | M | V},
    {0x12, 0x12, group(G_XOP9_12) | M | V},
    {0x80, 0x83, M | V},
    {0x90, 0x9b, M | V},
    {0xc1, 0xc3, M | V},
    {0xc6, 0xc7, M | V},
    {0xcb, 0xcb, M | V},
    {0xd1, 0xd3, M | V},
    {0xd6, 0xd7, M | V},
    {0xdb, 0xdb, M | V},
    {0xe1, 0xe3, M | V},
};
// The dword immediate sits in the opcode entries, so it applies whatever ModRM.reg holds.
constexpr attr_range xop10_ranges[] = {
    {0x10, 0x10, M | ID | V},
    {0x12, 0x12, group(G_XOP10_12) | M | ID | V},
};

// Each table has 256 entries, so any opcode byte is a valid index and the lookups need no check on
// it.
constexpr auto primary_table = build<256>(primary_ranges);
constexpr auto escape1_table = build<256>(escape1_ranges);
constexpr auto escape2_table = build<256>(escape2_ranges);
constexpr auto escape3_table = build<256>(escape3_ranges);
constexpr auto evex_map5_table = build<256>(evex_map5_ranges);
constexpr auto evex_map6_table = build<256>(evex_map6_ranges);
constexpr auto xop8_table = build<256>(xop8_ranges);
constexpr auto xop9_table = build<256>(xop9_ranges);
constexpr auto xop10_table = build<256>(xop10_ranges);

// Starts from a full copy of the 0F table because VEX lookups with pp 1 or 3 read every opcode of
// the map from here, not just 78 and 79. The two replacements drop the variant mark, as they are
// already the final answer.
constexpr attr_table<256> escape1_66_f2() {
  attr_table<256> table = escape1_table;
  for (const attr_range& r : escape1_66_f2_ranges)
    for (size_t op = r.first; op <= r.last; ++op)
      table.entry[op] = r.attr;
  return table;
}
constexpr auto escape1_66_f2_table = escape1_66_f2();

// Group tables, indexed by ModRM.reg; entries are ORed into the opcode's attribute.
constexpr attr_table<8> group3_byte_table{{IB, IB, 0, 0, 0, 0, 0, 0}};
// Only TEST, reg 0 and 1, has an immediate. F7 with ModRM C0 has reg 0 and takes one; with ModRM
// D8 it has reg 3 and takes none.
constexpr attr_table<8> group3_table{{IZ, IZ, 0, 0, 0, 0, 0, 0}};
// In 64-bit mode the near call (2), near jump (4) and push (6) have a 64-bit operand without
// REX.W. The far forms, 3 and 5, do not.
constexpr attr_table<8> group5_table{{0, 0, F64, 0, F64, 0, F64, 0}};
// For groups 12 to 15 and 17 the opcode's entry lacks the VEX bit, and a set entry here supplies
// it. Under a VEX prefix, 0F 71 with reg 2 is therefore accepted, while reg 0 is refused in
// read_modrm.
constexpr attr_table<8> group12_table{{0, 0, V, 0, V, 0, V, 0}};
constexpr attr_table<8> group13_table{{V, V, V, 0, V, 0, V, 0}};
constexpr attr_table<8> group14_table{{0, 0, V, V, 0, 0, V, V}};
constexpr attr_table<8> group15_table{{0, 0, V, V, 0, 0, 0, 0}};
constexpr attr_table<8> group17_table{{0, V, V, V, 0, 0, 0, 0}};
// Reg 1, 2, 5 and 6 supply the VEX bit that the entries for C6 and C7 leave out; with another reg
// value read_modrm refuses the instruction.
constexpr attr_table<8> group18_table{{0, EO, EO, 0, 0, EO, EO, 0}};
constexpr attr_table<8> xop9_01_table{{0, V, V, V, V, V, V, V}};
constexpr attr_table<8> xop9_02_table{{0, V, 0, 0, 0, 0, V, 0}};
// One table serves two groups, opcode 12 in XOP maps 9 and 10. The immediates differ, but they
// come from the opcode entries.
constexpr attr_table<8> xop_lwp_table{{V, V, 0, 0, 0, 0, 0, 0}};

// Indexed by escape number, then by prefix id: 0 for none, 1 for 66, 2 for F3, 3 for F2. Row 0
// stays null, since number 0 is no escape.
const uint32_t* escape_tables[4][4];
// Indexed by map and pp. The map field of a three-byte VEX prefix has five bits, hence 32 rows;
// rows left null make the lookup return 0, which the decoder refuses.
const uint32_t* vex_tables[32][4];
// Indexed by group number, then by prefix id. Only column 0 is filled, because no group entry
// carries the variant mark.
const uint32_t* group_tables[32][4];
// Indexed by map number minus 8, so 24 entries cover maps 8 to 31.
const uint32_t* xop_tables[24];

uint32_t group_of(uint32_t attr) {
  return (attr & INSN_ATTR_GROUP_MASK) >> INSN_ATTR_GROUP_SHIFT;
}

}  // namespace

// Must run before the first decode. Until then the pointers are null and escape_attribute returns
// 0, so an instruction such as 0F AF would decode without its ModRM and report too short a length
// instead of an error. Running it again stores the same pointers.
void init_attribute_table_pointers() {
  // Filled here rather than by static initialisers: the decompressor has no data relocations.
  escape_tables[1][0] = escape1_table.entry;
  // Columns 1 and 3 (66 and F2) differ from the base table; column 2 (F3) repeats it. Column 2
  // must still be filled, since a marked opcode with F3 looks there and would get 0 from a null
  // pointer.
  escape_tables[1][1] = escape1_66_f2_table.entry;
  escape_tables[1][2] = escape1_table.entry;
  escape_tables[1][3] = escape1_66_f2_table.entry;
  // These maps do not vary with the prefix, yet all four columns are needed: the VEX rows are
  // copied from them, and vex_attribute reads the column for pp.
  for (int pp = 0; pp < 4; ++pp) {
    escape_tables[2][pp] = escape2_table.entry;
    escape_tables[3][pp] = escape3_table.entry;
  }
  // Copies pointers out of escape_tables, so it has to follow the assignments above. Maps 0, 4 and
  // 7 upwards stay null.
  for (int pp = 0; pp < 4; ++pp) {
    for (int map = 1; map <= 3; ++map)
      vex_tables[map][pp] = escape_tables[map][pp];
    vex_tables[5][pp] = evex_map5_table.entry;
    vex_tables[6][pp] = evex_map6_table.entry;
  }
  group_tables[G3_BYTE][0] = group3_byte_table.entry;
  group_tables[G3][0] = group3_table.entry;
  group_tables[G5][0] = group5_table.entry;
  group_tables[G12][0] = group12_table.entry;
  group_tables[G13][0] = group13_table.entry;
  group_tables[G14][0] = group14_table.entry;
  group_tables[G15][0] = group15_table.entry;
  group_tables[G17][0] = group17_table.entry;
  group_tables[G18][0] = group18_table.entry;
  group_tables[G_XOP9_01][0] = xop9_01_table.entry;
  group_tables[G_XOP9_02][0] = xop9_02_table.entry;
  group_tables[G_XOP9_12][0] = xop_lwp_table.entry;
  group_tables[G_XOP10_12][0] = xop_lwp_table.entry;
  // Maps 8, 9 and 10 land at 0, 1 and 2.
  xop_tables[0] = xop8_table.entry;
  xop_tables[1] = xop9_table.entry;
  xop_tables[2] = xop10_table.entry;
}

// Reads its table directly rather than through a pointer, so it does not depend on
// init_attribute_table_pointers().
uint32_t primary_attribute(uint8_t opcode) {
  return primary_table.entry[opcode];
}

// The last argument is the attribute of the byte before this one, whose escape number chooses the
// table. For 0F 38 00, the attribute of 0F leads to row 1, where 38 yields escape 2; that word,
// passed back in, leads to row 2 for the byte 00.
uint32_t escape_attribute(uint8_t opcode, int last_prefix_id, uint32_t escape_attribute_word) {
  uint32_t esc = (escape_attribute_word & INSN_ATTR_ESCAPE_MASK) >> INSN_ATTR_ESCAPE_SHIFT;
  const uint32_t* table = escape_tables[esc][0];
  if (table == nullptr)
    return 0;
  uint32_t attr = table[opcode];
  // The base entry decides whether the prefix matters. 66 0F 78 is marked, so column 1 gives it
  // two byte immediates; 66 0F 58 is not and keeps the base entry.
  if ((attr & INSN_ATTR_VARIANT) != 0 && last_prefix_id > 0 && last_prefix_id <= 3) {
    table = escape_tables[esc][last_prefix_id];
    if (table == nullptr)
      return 0;
    attr = table[opcode];
  }
  return attr;
}

// Completes an opcode's attribute once ModRM is known. The group number is removed from the
// result, and the entry for ModRM.reg can add bits but not clear them. A group without a table
// yields the opcode's own bits.
uint32_t group_attribute(uint8_t modrm, int last_prefix_id, uint32_t group_attribute_word) {
  uint32_t own = group_attribute_word & ~INSN_ATTR_GROUP_MASK;
  const uint32_t* table = group_tables[group_of(group_attribute_word)][0];
  if (table == nullptr)
    return own;
  // ModRM.reg is bits 3 to 5, so D8 gives 3. The mask keeps the index within the eight entries.
  unsigned reg = (modrm >> 3) & 7u;
  uint32_t entry = table[reg];
  if ((entry & INSN_ATTR_VARIANT) != 0 && last_prefix_id > 0 && last_prefix_id <= 3) {
    table = group_tables[group_of(group_attribute_word)][last_prefix_id];
    if (table == nullptr)
      return own;
    entry = table[reg];
  }
  return own | entry;
}

// Returns 0 for a map or pp out of range or without a table; having no VEX bit, that is refused by
// read_vex_opcode.
uint32_t vex_attribute(uint8_t opcode, int map, int pp) {
  if (map < 0 || map > 31 || pp < 0 || pp > 3)
    return 0;
  const uint32_t* table = vex_tables[map][0];
  if (table == nullptr)
    return 0;
  // Grouped opcodes keep the entry of column 0 whatever pp is; the others are read again from the
  // column for pp.
  if (group_of(table[opcode]) == 0 && pp != 0) {
    table = vex_tables[map][pp];
    if (table == nullptr)
      return 0;
  }
  return table[opcode];
}

uint32_t xop_attribute(uint8_t opcode, int map) {
  // Only maps 8-31 exist; a lower map would index before the table.
  if (map < 8 || map > 31)
    return 0;
  // The range check above keeps this index between 0 and 23.
  const uint32_t* table = xop_tables[map - 8];
  if (table == nullptr)
    return 0;
  return table[opcode];
}
