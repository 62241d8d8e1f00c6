// The instruction decoder: one stage per element, each reading only inside [buffer, end).

#include "kernel/decompressor/insn-decoder.h"

#include <cstddef>
#include <cstdint>

namespace {

// The result is 0 for an ordinary opcode, which equals none of the kinds tested below.
uint32_t prefix_kind(uint32_t attr) {
  return attr & INSN_ATTR_PREFIX_MASK;
}

// Compares the bytes left rather than forming next + n, which could point beyond the buffer. It
// relies on next never passing end, since a negative difference would turn into a huge size_t.
bool available(const decoded_instruction* insn, size_t n) {
  return static_cast<size_t>(insn->end - insn->next) >= n;
}

// The n-th byte from the next one; the caller checked that it is inside the buffer.
uint8_t peek(const decoded_instruction* insn, size_t n) {
  return insn->next[n];
}

// Does no check of its own: each caller must have called available() for this byte.
uint8_t take(decoded_instruction* insn) {
  return *insn->next++;
}

// Reads n bytes, 1 to 4, least significant first, and extends the sign. For the single byte F0 the
// sign bit is 0x80: F0 ^ 80 is 70, and 70 - 80 gives -16. Four bytes already fill the value and
// skip that step.
int32_t take_signed(decoded_instruction* insn, size_t n) {
  uint32_t value = 0;
  for (size_t i = 0; i < n; ++i)
    value |= static_cast<uint32_t>(take(insn)) << (8 * i);
  if (n < 4) {
    uint32_t sign = 1u << (8 * n - 1);
    value = (value ^ sign) - sign;
  }
  return static_cast<int32_t>(value);
}

// The whole width is checked before anything is taken, so on failure both the field and the read
// position are unchanged. Words are sign-extended as well: a word immediate of 0x8000 is stored as
// -32768, and a reader wanting it unsigned must mask it.
int take_field(decoded_instruction* insn, insn_field* field, size_t n) {
  if (!available(insn, n))
    return INSN_ERR_NO_DATA;
  field->value = take_signed(insn, n);
  field->count = static_cast<uint8_t>(n);
  return 0;
}

uint8_t vex_kind(const decoded_instruction* insn) {
  if (insn->vex.count == 0)
    return 0;
  return static_cast<uint8_t>(prefix_kind(primary_attribute(insn->vex.bytes[0])));
}

// The prefix that selects a variant table: pp under a VEX-family prefix, else the last legacy
// prefix when it is 66, F3 or F2.
int last_prefix_id(const decoded_instruction* insn) {
  if (insn->vex.count != 0) {
    // XOP lookups do not depend on pp, so no variant is selected.
    if (vex_kind(insn) == INSN_PREFIX_XOP)
      return 0;
    // read_vex leaves pp in this byte for the two-byte prefix too. C5 F9 gives 1, the same id as a
    // 66 prefix.
    return insn->vex.bytes[2] & 3;
  }
  return insn_last_prefix_id(insn);
}

// Looks for UD2 followed by three letters. A buffer shorter than the marker is not an error,
// because it may hold an ordinary short instruction.
bool has_emulation_marker(const decoded_instruction* insn) {
  static constexpr uint8_t xen[] = {0x0f, 0x0b, 'x', 'e', 'n'};
  static constexpr uint8_t kvm[] = {0x0f, 0x0b, 'k', 'v', 'm'};
  if (!available(insn, sizeof(xen)))
    return false;
  bool is_xen = true;
  bool is_kvm = true;
  for (size_t i = 0; i < sizeof(xen); ++i) {
    is_xen = is_xen && peek(insn, i) == xen[i];
    is_kvm = is_kvm && peek(insn, i) == kvm[i];
  }
  return is_xen || is_kvm;
}

// Records each distinct prefix once, in the order first seen, and leaves the last one read in
// bytes[3]. The first byte that is no legacy prefix ends the run and is not consumed.
int read_legacy_prefixes(decoded_instruction* insn) {
  insn_field* prefixes = &insn->prefixes;
  int distinct = 0;
  uint8_t last = 0;
  for (;;) {
    if (!available(insn, 1))
      return INSN_ERR_NO_DATA;
    uint8_t byte = peek(insn, 0);
    uint32_t k = prefix_kind(primary_attribute(byte));
    // A range test: it depends on the legacy kinds lying together in the enumeration, from operand
    // size to address size, with REX, VEX and the others outside.
    if (k < INSN_PREFIX_OPERAND_SIZE || k > INSN_PREFIX_ADDRESS_SIZE)
      break;
    bool seen = false;
    for (int i = 0; i < distinct; ++i)
      seen = seen || prefixes->bytes[i] == byte;
    if (!seen) {
      // The record holds four; a fifth distinct prefix would otherwise be taken for the opcode.
      if (distinct == 4)
        return INSN_ERR_INVALID;
      prefixes->bytes[distinct++] = byte;
      // Toggled only when the prefix is first seen, so 66 66 still means 2-byte operands rather
      // than switching back to 4.
      if (k == INSN_PREFIX_OPERAND_SIZE)
        insn->operand_size = insn->operand_size == 4 ? 2 : 4;
      if (k == INSN_PREFIX_ADDRESS_SIZE) {
        if (insn->x86_64)
          insn->address_size = insn->address_size == 8 ? 4 : 8;
        else
          insn->address_size = insn->address_size == 4 ? 2 : 4;
      }
    }
    // A repeated prefix still becomes the last one and is counted, so count can exceed the number
    // of bytes recorded.
    last = byte;
    ++prefixes->count;
    ++insn->next;
  }
  // With 66 67 F0 F3 66 all four slots are taken and the last prefix is 66. F3 moves from slot 3
  // into the slot that held 66, and 66 takes slot 3, so none is lost. With fewer than four
  // distinct prefixes slot 3 is still zero and is simply filled.
  if (last != 0 && last != prefixes->bytes[3]) {
    if (prefixes->bytes[3] != 0) {
      for (int i = 0; i < distinct; ++i)
        if (prefixes->bytes[i] == last)
          prefixes->bytes[i] = prefixes->bytes[3];
    }
    prefixes->bytes[3] = last;
  }
  return 0;
}

// Outside 64-bit mode 40-4F are INC and DEC, and D5 is AAD, so those bytes are left for
// read_opcode.
int read_rex(decoded_instruction* insn) {
  if (!insn->x86_64)
    return 0;
  if (!available(insn, 1))
    return INSN_ERR_NO_DATA;
  uint8_t byte = peek(insn, 0);
  uint32_t k = prefix_kind(primary_attribute(byte));
  if (k == INSN_PREFIX_REX) {
    insn->rex.bytes[0] = byte;
    insn->rex.count = 1;
    // The W bit is applied after the legacy prefixes, so it wins over 66: 66 48 gives an 8-byte
    // operand.
    if ((byte & 0x08) != 0)
      insn->operand_size = 8;
    ++insn->next;
  } else if (k == INSN_PREFIX_REX2) {
    if (!available(insn, 2))
      return INSN_ERR_NO_DATA;
    insn->rex.bytes[0] = byte;
    insn->rex.bytes[1] = peek(insn, 1);
    insn->rex.count = 2;
    if ((insn->rex.bytes[1] & 0x08) != 0)
      insn->operand_size = 8;
    insn->next += 2;
  }
  return 0;
}

// Returns 0 without consuming anything when the next byte starts no such prefix, or when the byte
// after it shows an ordinary instruction. C5 06 in 32-bit mode is LDS, as the top bits of 06 are
// clear; C5 F8 is a VEX prefix.
int read_vex(decoded_instruction* insn) {
  if (!available(insn, 1))
    return INSN_ERR_NO_DATA;
  uint8_t byte = peek(insn, 0);
  uint32_t k = prefix_kind(primary_attribute(byte));
  if (k != INSN_PREFIX_VEX2 && k != INSN_PREFIX_VEX3 && k != INSN_PREFIX_EVEX && k != INSN_PREFIX_XOP)
    return 0;
  if (!available(insn, 2))
    return INSN_ERR_NO_DATA;
  uint8_t second = peek(insn, 1);
  // Outside 64-bit mode these bytes are also LES, LDS, BOUND and POP, whose ModRM cannot have
  // both top bits set.
  if (!insn->x86_64 && (second & 0xc0) != 0xc0)
    return 0;
  // POP r/m has ModRM.reg 0, where every XOP map number has a bit set.
  if (k == INSN_PREFIX_XOP && ((second >> 3) & 7) == 0)
    return 0;
  // The sizes include the leading byte. To reach this point 8F must be followed by a byte such as
  // E8, where bits 3 to 5 give 5; after 8F C0 they give 0, and that is a POP.
  size_t n = k == INSN_PREFIX_EVEX ? 4 : k == INSN_PREFIX_VEX2 ? 2 : 3;
  if (!available(insn, n))
    return INSN_ERR_NO_DATA;
  for (size_t i = 0; i < n; ++i)
    insn->vex.bytes[i] = take(insn);
  // Copies the payload so that pp sits in bytes[2] for every form. Bit 7 is cleared because here
  // it is the inverted R, not W: C5 F8 stores 78. In the longer forms bit 7 of that byte is W and
  // selects 8-byte operands.
  if (k == INSN_PREFIX_VEX2)
    insn->vex.bytes[2] = static_cast<uint8_t>(insn->vex.bytes[1] & 0x7f);
  else if (insn->x86_64 && (insn->vex.bytes[2] & 0x80) != 0)
    insn->operand_size = 8;
  insn->vex.count = static_cast<uint8_t>(n);
  return 0;
}

int read_vex_opcode(decoded_instruction* insn, uint8_t opcode) {
  uint32_t k = vex_kind(insn);
  const uint8_t* vex = insn->vex.bytes;
  uint32_t attr;
  if (k == INSN_PREFIX_XOP) {
    // Maps below 8 have no table (and must not index before the first one).
    int map = vex[1] & 0x1f;
    attr = map >= 8 ? xop_attribute(opcode, map) : 0;
    if ((attr & INSN_ATTR_VEX) == 0) {
      insn->attribute = 0;
      return INSN_ERR_INVALID;
    }
  } else {
    // The two-byte form has no map field and implies map 1. EVEX has three map bits, VEX3 five.
    int map = k == INSN_PREFIX_VEX2 ? 1 : k == INSN_PREFIX_EVEX ? vex[1] & 0x07 : vex[1] & 0x1f;
    int pp = vex[k == INSN_PREFIX_VEX2 ? 1 : 2] & 3;
    attr = vex_attribute(opcode, map, pp);
    bool evex = k == INSN_PREFIX_EVEX;
    if (evex && (attr & INSN_ATTR_EVEX_SCALABLE) != 0 && (vex[2] & 0x80) == 0 && pp == 1)
      insn->operand_size = 2;
    bool grouped = (attr & INSN_ATTR_GROUP_MASK) != 0;
    // A grouped opcode may pass without the VEX bit, since its group table can still supply it;
    // read_modrm repeats the test after the group lookup.
    if (((attr & INSN_ATTR_EVEX_ONLY) != 0 && !evex) || ((attr & INSN_ATTR_VEX) == 0 && !grouped))
      return INSN_ERR_INVALID;
  }
  insn->attribute = attr;
  return 0;
}

}  // namespace

// Keeps pointers into the caller's buffer, which must stay valid while the stages run. Any mode
// other than INSN_MODE_64 decodes as 32-bit.
void decoder_reset(decoded_instruction* insn, const uint8_t* buffer, size_t length, int mode) {
  *insn = decoded_instruction{};
  insn->buffer = buffer;
  insn->next = buffer;
  // The cap applies even when the buffer is longer, so an instruction that would run past the
  // maximum ends with INSN_ERR_NO_DATA.
  insn->end = buffer + (length < INSN_MAX_LENGTH ? length : INSN_MAX_LENGTH);
  insn->x86_64 = mode == INSN_MODE_64 ? 1 : 0;
  // Four bytes is the default in 64-bit mode too; W bits and INSN_ATTR_FORCE64 raise it to 8
  // later.
  insn->operand_size = 4;
  insn->address_size = insn->x86_64 ? 8 : 4;
}

// Each stage calls the one before it and returns at once when its own got flag is set, so a caller
// may ask for any stage directly. A failed stage may already have moved next, so decoding again
// must start from decoder_reset().
int read_prefixes(decoded_instruction* insn) {
  if (insn->prefixes.got)
    return 0;
  if (has_emulation_marker(insn)) {
    insn->next += INSN_EMULATE_PREFIX_SIZE;
    insn->emulate_prefix_size = INSN_EMULATE_PREFIX_SIZE;
  }
  int ret = read_legacy_prefixes(insn);
  if (ret == 0)
    ret = read_rex(insn);
  if (ret == 0)
    ret = read_vex(insn);
  if (ret != 0)
    return ret;
  // The flags are set together, only after all three readers succeeded.
  insn->prefixes.got = 1;
  insn->rex.got = 1;
  insn->vex.got = 1;
  return 0;
}

int read_opcode(decoded_instruction* insn) {
  if (insn->opcode.got)
    return 0;
  int ret = read_prefixes(insn);
  if (ret != 0)
    return ret;
  insn_field* opcode = &insn->opcode;
  if (!available(insn, 1))
    return INSN_ERR_NO_DATA;
  uint8_t byte = take(insn);
  opcode->bytes[0] = byte;
  opcode->count = 1;

  // A VEX-family prefix or REX2 names the opcode map itself, so one opcode byte follows and 0F is
  // not treated as an escape. Only the last branch walks escape bytes.
  if (insn->vex.count != 0) {
    ret = read_vex_opcode(insn, byte);
    if (ret != 0)
      return ret;
  } else if (insn->rex.count == 2) {
    // REX2 carries the map: bit 7 of its payload selects the 0F map, with no escape byte.
    if ((insn->rex.bytes[1] & 0x80) != 0)
      insn->attribute = escape_attribute(byte, last_prefix_id(insn), primary_attribute(0x0f));
    else
      insn->attribute = primary_attribute(byte);
  } else {
    uint32_t attr = primary_attribute(byte);
    // The mark replaces the whole attribute, so the later stages take no ModRM or immediate. In
    // 64-bit mode 9A thus decodes successfully with its far pointer left unread, and the caller
    // has to test for the mark before using the length.
    if (insn->x86_64 && (attr & INSN_ATTR_INVALID64) != 0) {
      // The caller sees the mark; there is nothing more to take.
      insn->attribute = INSN_ATTR_INVALID64;
      opcode->got = 1;
      return 0;
    }
    // Ends after three opcode bytes at most: 0F leads to 38 or 3A, and neither of their tables
    // holds another escape.
    while ((attr & INSN_ATTR_ESCAPE_MASK) != 0) {
      if (!available(insn, 1))
        return INSN_ERR_NO_DATA;
      byte = take(insn);
      opcode->bytes[opcode->count++] = byte;
      attr = escape_attribute(byte, last_prefix_id(insn), attr);
    }
    // This path had no VEX-family prefix, so an entry reserved for one, such as that of 0F 38 F7,
    // is refused.
    insn->attribute = attr;
    if ((attr & (INSN_ATTR_VEX_ONLY | INSN_ATTR_EVEX_ONLY)) != 0)
      return INSN_ERR_INVALID;
  }
  opcode->got = 1;
  return 0;
}

int read_modrm(decoded_instruction* insn) {
  if (insn->modrm.got)
    return 0;
  int ret = read_opcode(insn);
  if (ret != 0)
    return ret;
  if ((insn->attribute & INSN_ATTR_MODRM) != 0) {
    if (!available(insn, 1))
      return INSN_ERR_NO_DATA;
    uint8_t modrm = take(insn);
    insn->modrm.value = modrm;
    insn->modrm.count = 1;
    if ((insn->attribute & INSN_ATTR_GROUP_MASK) != 0) {
      // Replaces the attribute before any immediate is read, because the group may decide it: F6
      // takes a byte with reg 0 and nothing with reg 2.
      insn->attribute = group_attribute(modrm, last_prefix_id(insn), insn->attribute);
      if (insn->vex.count != 0 && (insn->attribute & INSN_ATTR_VEX) == 0)
        return INSN_ERR_INVALID;
    }
  }
  // Has to follow the group lookup, which can add the flag, as for FF with reg 4. It also
  // overrides 66: in 64-bit mode 66 E8 still takes a 4-byte displacement, while 66 68, without the
  // flag, takes 2 bytes.
  if (insn->x86_64 && (insn->attribute & INSN_ATTR_FORCE64) != 0)
    insn->operand_size = 8;
  insn->modrm.got = 1;
  return 0;
}

int read_sib(decoded_instruction* insn) {
  if (insn->sib.got)
    return 0;
  int ret = read_modrm(insn);
  if (ret != 0)
    return ret;
  uint8_t modrm = insn->modrm.bytes[0];
  // A SIB byte follows only a memory operand (mod not 3) with rm 4, and 16-bit addressing has
  // none. ModRM 44 has mod 1 and rm 4, so it needs one.
  if (insn->modrm.count != 0 && insn->address_size != 2 && (modrm >> 6) != 3 && (modrm & 7) == 4) {
    if (!available(insn, 1))
      return INSN_ERR_NO_DATA;
    insn->sib.value = take(insn);
    insn->sib.count = 1;
  }
  insn->sib.got = 1;
  return 0;
}

int read_displacement(decoded_instruction* insn) {
  if (insn->displacement.got)
    return 0;
  int ret = read_sib(insn);
  if (ret != 0)
    return ret;
  if (insn->modrm.count != 0) {
    uint8_t modrm = insn->modrm.bytes[0];
    unsigned mod = modrm >> 6;
    unsigned rm = modrm & 7u;
    size_t n = 0;
    // One byte for mod 1 in every address size, so this comes before the 16-bit case. Mod 3
    // matches no case and leaves 0. For 8B 04 25, mod is 0 and the SIB base is 5, which means no
    // base register and a 4-byte displacement.
    if (mod == 1)
      n = 1;
    else if (insn->address_size == 2)
      n = mod == 2 || (mod == 0 && rm == 6) ? 2 : 0;
    else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && insn->sib.count != 0 && (insn->sib.bytes[0] & 7) == 5))
      n = 4;
    if (n != 0) {
      ret = take_field(insn, &insn->displacement, n);
      if (ret != 0)
        return ret;
    }
  }
  insn->displacement.got = 1;
  return 0;
}

int read_immediates(decoded_instruction* insn) {
  if (insn->immediate1.got)
    return 0;
  int ret = read_displacement(insn);
  if (ret != 0)
    return ret;
  uint32_t attr = insn->attribute;
  insn_field* imm1 = &insn->immediate1;
  insn_field* imm2 = &insn->immediate2;
  // The absolute address of A0-A3 follows the address size, not the operand size. With 8 bytes the
  // low half goes to immediate1 and the high half to immediate2.
  if ((attr & INSN_ATTR_MOFFSET) != 0) {
    ret = take_field(insn, imm1, insn->address_size == 2 ? 2 : 4);
    if (ret == 0 && insn->address_size == 8)
      ret = take_field(insn, imm2, 4);
  } else {
    switch ((attr & INSN_ATTR_IMMEDIATE_MASK) >> INSN_ATTR_IMMEDIATE_SHIFT) {
    case INSN_IMMEDIATE_NONE:
      break;
    case INSN_IMMEDIATE_BYTE:
      ret = take_field(insn, imm1, 1);
      break;
    case INSN_IMMEDIATE_WORD:
      ret = take_field(insn, imm1, 2);
      break;
    case INSN_IMMEDIATE_DWORD:
      ret = take_field(insn, imm1, 4);
      break;
    case INSN_IMMEDIATE_QWORD:
      ret = take_field(insn, imm1, 4);
      if (ret == 0)
        ret = take_field(insn, imm2, 4);
      break;
    case INSN_IMMEDIATE_FAR_POINTER:
      if (insn->operand_size == 8)
        return INSN_ERR_NO_DATA;
      // The offset comes first, then the 2-byte selector: EA in 32-bit mode takes 4 + 2 bytes, and
      // with 66 it takes 2 + 2.
      ret = take_field(insn, imm1, insn->operand_size);
      if (ret == 0)
        ret = take_field(insn, imm2, 2);
      break;
    case INSN_IMMEDIATE_WORD_OR_DWORD:
      // Stays at 4 bytes even for 8-byte operands.
      ret = take_field(insn, imm1, insn->operand_size == 2 ? 2 : 4);
      break;
    case INSN_IMMEDIATE_BY_OPERAND_SIZE:
      // The class that does grow to 8 bytes: 48 B8 takes two 4-byte halves, low half first, for a
      // length of 10.
      ret = take_field(insn, imm1, insn->operand_size == 2 ? 2 : 4);
      if (ret == 0 && insn->operand_size == 8)
        ret = take_field(insn, imm2, 4);
      break;
    }
  }
  // Follows the first immediate in the byte stream, so it must be read after it: C8 takes a word
  // and then this byte.
  if (ret == 0 && (attr & INSN_ATTR_IMMEDIATE2_BYTE) != 0)
    ret = take_field(insn, imm2, 1);
  if (ret != 0)
    return ret;
  imm1->got = 1;
  imm2->got = 1;
  return 0;
}

int decode_instruction(decoded_instruction* insn, const uint8_t* buffer, size_t length, int mode) {
  decoder_reset(insn, buffer, length, mode);
  // The last stage pulls in all the others. For 48 8B 44 24 08 in 64-bit mode: REX.W sets 8-byte
  // operands, 8B asks for ModRM 44, that asks for SIB 24 and a 1-byte displacement 08, and the
  // length is 5.
  int ret = read_immediates(insn);
  if (ret != 0)
    return ret;
  if (!insn->opcode.got || !insn->modrm.got || !insn->sib.got || !insn->displacement.got || !insn->immediate1.got)
    return INSN_ERR_INVALID;
  // Written only on success. It counts from the start of the buffer, so an emulation marker is
  // included.
  insn->length = static_cast<uint8_t>(insn->next - insn->buffer);
  return 0;
}
