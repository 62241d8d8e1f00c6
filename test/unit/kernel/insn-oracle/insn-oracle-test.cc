// The instruction decoder against three independent disassemblers (LLVM's, binutils' libopcodes
// and Zydis), on a corpus generated here: every opcode of every map (one-byte, 0F, 0F 38, 0F 3A;
// VEX maps 1-3 with each pp, L and W; EVEX maps 1-3, 5 and 6; XOP maps 8-10), under a set of
// legacy and REX prefixes, with ModRM forms covering every reg, every mod, SIB and the
// displacement-only forms. Wherever at least two disassemblers agree on a length, the decoder
// must give that length, outside the classes listed in deliberate_difference().

#define PACKAGE "corvane-insn-oracle"
// The binutils header bfd.h, which dis-asm.h includes, stops the compilation unless PACKAGE or
// PACKAGE_VERSION is defined, so these lines must stay above the includes.
#define PACKAGE_VERSION "1"
#include <Zydis/Zydis.h>
#include <dis-asm.h>
#include <gtest/gtest.h>
#include <llvm-c/Disassembler.h>
#include <llvm-c/Target.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/decompressor/insn-decoder.h"

namespace {

// Each corpus entry is padded to this size, so a refusal by a disassembler or the decoder comes
// from the encoding and not from a buffer that ends early.
constexpr size_t BYTES = INSN_MAX_LENGTH;
using insn_bytes = std::vector<uint8_t>;

// Each disassembler gives the length it decodes, or 0 when it refuses the bytes.
struct llvm_oracle {
  // Owned by this struct and disposed of in its destructor, so an oracle must not be copied.
  LLVMDisasmContextRef context;
  explicit llvm_oracle(int mode) {
    // The target has to be registered before LLVMCreateDisasm, which otherwise finds no
    // disassembler for the triple and returns null; check_mode() asserts on that.
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86Disassembler();
    const char* triple = mode == INSN_MODE_64 ? "x86_64-unknown-linux-gnu" : "i386-unknown-linux-gnu";
    context = LLVMCreateDisasm(triple, nullptr, 0, nullptr, nullptr);
  }
  ~llvm_oracle() { LLVMDisasmDispose(context); }
  size_t length(const insn_bytes& bytes) {
    // The call needs somewhere to write the text, which is not used. Its return value is already
    // the length, or 0 for bytes it refuses.
    char text[256];
    return LLVMDisasmInstruction(context, const_cast<uint8_t*>(bytes.data()), bytes.size(), 0, text, sizeof(text));
  }
};

// The library reports a bad encoding in its printed text, so this oracle collects the text as well
// as the length. The info member holds a pointer to the text member, so the struct must stay where
// it was constructed.
struct opcodes_oracle {
  disassemble_info info{};
  disassembler_ftype disassemble;
  std::string text;
  // Called by the library for each piece of output; stream is the pointer given to
  // init_disassemble_info, here the text member.
  static int print(void* stream, const char* format, ...) {
    char piece[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    static_cast<std::string*>(stream)->append(piece);
    return n;
  }
  // The library takes a second printer for styled output. It does the same work and drops the
  // style, so "(bad)" reaches the text whichever printer is used.
  static int print_styled(void* stream, enum disassembler_style, const char* format, ...) {
    char piece[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    static_cast<std::string*>(stream)->append(piece);
    return n;
  }
  explicit opcodes_oracle(int mode) {
    init_disassemble_info(&info, &text, print, print_styled);
    // The architecture and machine must be set before disassemble_init_for_target, which reads
    // them.
    info.arch = bfd_arch_i386;
    info.mach = mode == INSN_MODE_64 ? bfd_mach_x86_64 : bfd_mach_i386_i386;
    info.read_memory_func = buffer_read_memory;
    disassemble_init_for_target(&info);
    disassemble = disassembler(bfd_arch_i386, false, info.mach, nullptr);
  }
  size_t length(const insn_bytes& bytes) {
    // Text left from the call before could hold "(bad)" and make this instruction look refused.
    text.clear();
    info.buffer = const_cast<uint8_t*>(bytes.data());
    info.buffer_length = bytes.size();
    // The buffer is placed at address 0, the address passed to disassemble below;
    // buffer_read_memory turns addresses into offsets by this base.
    info.buffer_vma = 0;
    int n = disassemble(0, &info);
    // For an invalid encoding the library can still return a positive count and print "(bad)", so
    // the count alone does not show a refusal.
    if (n <= 0 || text.find("(bad)") != std::string::npos)
      return 0;
    return static_cast<size_t>(n);
  }
};

struct zydis_oracle {
  ZydisDecoder decoder;
  explicit zydis_oracle(int mode) {
    if (mode == INSN_MODE_64)
      ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    else
      ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  }
  size_t length(const insn_bytes& bytes) {
    ZydisDecodedInstruction insn;
    // With a null context only the instruction itself is decoded and its operands are left out,
    // which is enough for the length.
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, bytes.data(), bytes.size(), &insn)))
      return 0;
    return insn.length;
  }
};

// The ModRM forms: every reg with a register and a plain memory operand, every mod with the SIB
// and displacement-only rm values, and SIB with and without its base-5 displacement form.
std::vector<insn_bytes> modrm_forms() {
  std::vector<insn_bytes> forms;
  for (uint8_t reg = 0; reg < 8; ++reg) {
    // Mod 3 with rm 1, then mod 0 with rm 0. For reg 2 these are D1 and 10. Every reg is needed
    // because in an opcode group it selects the instruction, and with it whether an immediate
    // follows.
    forms.push_back({static_cast<uint8_t>(0xc1 | reg << 3)});
    forms.push_back({static_cast<uint8_t>(0x00 | reg << 3)});
  }
  // Mod 3 is left out, as it names a register and has neither SIB nor displacement. Reg stays at
  // 2, so rm 5 gives 15, 55 and 95: a 32-bit displacement alone, then 8-bit and 32-bit
  // displacements.
  for (uint8_t mod = 0; mod < 3; ++mod) {
    for (int rm : {5, 6, 7})
      forms.push_back({static_cast<uint8_t>(mod << 6 | 2 << 3 | rm)});
    for (uint8_t sib : {uint8_t{0x24}, uint8_t{0x25}, uint8_t{0x8d}})
      forms.push_back({static_cast<uint8_t>(mod << 6 | 2 << 3 | 4), sib});
  }
  // 16 forms from the first loop and 18 from the second, 34 in all.
  return forms;
}

// Legacy and REX prefix sets for the legacy maps; the REX ones only in 64-bit mode.
std::vector<insn_bytes> prefix_sets(int mode) {
  // The last two sets hold five distinct prefixes each, one more than the decoder records, and so
  // end up in the first class of deliberate_difference(). 66 F3 and F3 66 are both present because
  // the decoder treats the last prefix specially.
  std::vector<insn_bytes> sets = {{},
                                  {0x66},
                                  {0x67},
                                  {0xf3},
                                  {0xf2},
                                  {0xf0},
                                  {0x2e},
                                  {0x64, 0x66, 0x67},
                                  {0x66, 0xf3},
                                  {0xf3, 0x66},
                                  {0x2e, 0x3e, 0x26, 0x64, 0x65},
                                  {0x66, 0x67, 0xf3, 0xf0, 0x36}};
  // In 32-bit mode 40 to 4F are instructions of their own. A REX prefix counts only directly
  // before the opcode, so it ends its set.
  if (mode == INSN_MODE_64) {
    sets.push_back({0x48});
    sets.push_back({0x41});
    sets.push_back({0x66, 0x48});
    sets.push_back({0x67, 0x4c});
  }
  return sets;
}

struct corpus_entry {
  insn_bytes bytes;
  const char* map;
  size_t head;  // prefixes and opcode, before the ModRM form
};

// Makes one entry per ModRM form, also for opcodes that have no ModRM. There the form's bytes are
// read as immediates or lie past the end of the instruction, and the entry is still a valid
// comparison.
void add(std::vector<corpus_entry>* corpus, const char* map, const insn_bytes& head) {
  for (const insn_bytes& form : modrm_forms()) {
    corpus_entry entry{head, map, head.size()};
    entry.bytes.insert(entry.bytes.end(), form.begin(), form.end());
    // The filler is what the displacement and immediates read; 0x90 is also a valid 3DNow! suffix.
    entry.bytes.resize(BYTES, 0x90);
    corpus->push_back(entry);
  }
}

std::vector<corpus_entry> generate_corpus(int mode) {
  std::vector<corpus_entry> corpus;
  const struct {
    const char* name;
    insn_bytes escape;
  } legacy_maps[] = {{"one-byte", {}}, {"0F", {0x0f}}, {"0F 38", {0x0f, 0x38}}, {"0F 3A", {0x0f, 0x3a}}};
  // In 64-bit mode this loop gives 16 prefix sets times 4 maps times 256 opcodes times 34 forms,
  // 557056 entries. The opcodes include prefix and escape bytes, after which the form is read as
  // the start of what follows.
  for (const insn_bytes& prefixes : prefix_sets(mode)) {
    for (const auto& map : legacy_maps) {
      for (int op = 0; op < 256; ++op) {
        insn_bytes head = prefixes;
        head.insert(head.end(), map.escape.begin(), map.escape.end());
        head.push_back(static_cast<uint8_t>(op));
        add(&corpus, map.name, head);
      }
    }
  }
  // Every ModRM byte (then SIB base 5 where one follows) under both address sizes, and every SIB
  // byte under each mod.
  for (const insn_bytes& prefixes : {insn_bytes{}, insn_bytes{0x67}}) {
    for (int op = 0; op < 256; ++op) {
      for (const auto& map : {legacy_maps[0], legacy_maps[1]}) {
        for (int modrm = 0; modrm < 256; ++modrm) {
          corpus_entry entry{prefixes, "every ModRM", 0};
          entry.bytes.insert(entry.bytes.end(), map.escape.begin(), map.escape.end());
          entry.bytes.push_back(static_cast<uint8_t>(op));
          // Set only now, when the prefixes, escape and opcode are in place, so the ModRM byte
          // stays out of the head.
          entry.head = entry.bytes.size();
          entry.bytes.push_back(static_cast<uint8_t>(modrm));
          entry.bytes.push_back(0x25);
          entry.bytes.resize(BYTES, 0x90);
          corpus.push_back(entry);
        }
      }
    }
    // Mod 0, 1 and 2, each with rm 4. Opcode 8B has no immediate, so only the addressing form
    // decides the length: 8B 04 25 takes a 32-bit displacement and is 7 bytes without a prefix.
    for (uint8_t modrm : {uint8_t{0x04}, uint8_t{0x44}, uint8_t{0x84}}) {
      for (int sib = 0; sib < 256; ++sib) {
        corpus_entry entry{prefixes, "every SIB", 0};
        entry.bytes.insert(entry.bytes.end(), {0x8b, modrm, static_cast<uint8_t>(sib)});
        // Here the head takes in ModRM and SIB too, so each SIB byte counts as an example of its
        // own in the failure report.
        entry.head = entry.bytes.size();
        entry.bytes.resize(BYTES, 0x90);
        corpus.push_back(entry);
      }
    }
  }
  for (int op = 0; op < 256; ++op) {
    for (int pp = 0; pp < 4; ++pp) {
      for (int wl = 0; wl < 4; ++wl) {
        // The two bits of wl run through the pairs of W and L: 2 is W 1 and L 0. With pp 1 that
        // makes the third VEX byte F9.
        int w = wl >> 1, l = wl & 1;
        // The second byte has its top two bits set here, as in the VEX2, EVEX and XOP entries
        // below. In 32-bit mode C4, C5 and 62 are LES, LDS and BOUND unless those bits are set.
        for (int vex_map = 1; vex_map <= 3; ++vex_map)
          add(&corpus, "VEX3",
              {0xc4, static_cast<uint8_t>(0xe0 | vex_map), static_cast<uint8_t>(w << 7 | 0x78 | l << 2 | pp),
               static_cast<uint8_t>(op)});
        // The short form has no W bit, so it is added for W 0 alone; otherwise each entry would
        // appear twice.
        if (w == 0)
          add(&corpus, "VEX2", {0xc5, static_cast<uint8_t>(0xf8 | l << 2 | pp), static_cast<uint8_t>(op)});
      }
      for (int evex_map : {1, 2, 3, 5, 6})
        for (int w = 0; w < 2; ++w)
          add(&corpus, "EVEX",
              {0x62, static_cast<uint8_t>(0xf0 | evex_map), static_cast<uint8_t>(w << 7 | 0x7c | pp), 0x48,
               static_cast<uint8_t>(op)});
    }
    for (int xop_map = 8; xop_map <= 10; ++xop_map)
      add(&corpus, "XOP", {0x8f, static_cast<uint8_t>(0xe0 | xop_map), 0x78, static_cast<uint8_t>(op)});
  }
  return corpus;
}

// The classes where the decoder deliberately gives another answer than the disassemblers: the
// reason, or nullptr.
const char* deliberate_difference(const insn_bytes& bytes, const decoded_instruction& insn, int ret, int mode) {
  // Collects the distinct legacy prefixes at the front, judged by the decoder's own attribute
  // table, which must be initialised first. REX has another class and ends the loop, and a repeat
  // is not counted, as in the decoder.
  std::vector<uint8_t> distinct;
  for (uint8_t b : bytes) {
    uint32_t kind = primary_attribute(b) & INSN_ATTR_PREFIX_MASK;
    if (kind < INSN_PREFIX_OPERAND_SIZE || kind > INSN_PREFIX_ADDRESS_SIZE)
      break;
    if (std::find(distinct.begin(), distinct.end(), b) == distinct.end())
      distinct.push_back(b);
  }
  if (distinct.size() > 4 && ret == INSN_ERR_INVALID)
    return "more than four distinct legacy prefixes: refused, as the record holds four and the "
           "fifth must not be taken for the opcode";
  // The classes below read insn, which describes a whole instruction only after a successful
  // decode.
  if (ret != 0)
    return nullptr;
  const uint8_t* op = insn.opcode.bytes;
  bool legacy_0f = insn.vex.count == 0 && insn.opcode.count >= 2 && op[0] == 0x0f;
  uint32_t imm_class = (insn.attribute & INSN_ATTR_IMMEDIATE_MASK) >> INSN_ATTR_IMMEDIATE_SHIFT;
  // With 66 before a near call, the decoder reads a 32-bit displacement and gives 6 bytes; with a
  // 16-bit one the length would be 4.
  if (mode == INSN_MODE_64 && (insn.attribute & INSN_ATTR_FORCE64) != 0 && imm_class == INSN_IMMEDIATE_WORD_OR_DWORD &&
      insn_has_prefix(&insn, 0x66))
    return "66 on a near branch in 64-bit mode: processors differ on whether it shrinks the "
           "displacement; the decoder keeps the forced 64-bit operand size (32-bit displacement)";
  // In 0F 20 15 the ModRM byte has mod 0 and rm 5, so the decoder adds a 32-bit displacement and
  // gives 7 bytes where a processor that ignores mod uses 3.
  if (legacy_0f && op[1] >= 0x20 && op[1] <= 0x23 && (insn.modrm.bytes[0] >> 6) != 3)
    return "MOV to or from a control or debug register with ModRM.mod below 3: the processor "
           "ignores mod; the decoder reads the memory form as every other ModRM";
  // Looks the opcode up again with prefix id 0 to see whether its plain entry has variants. The
  // set 64 66 67 falls in this class: 66 is present, but 67 comes last.
  if (legacy_0f && insn.opcode.count == 2 && (escape_attribute(op[1], 0, 0x20) & INSN_ATTR_VARIANT) != 0 &&
      insn_last_prefix_id(&insn) == 0 &&
      (insn_has_prefix(&insn, 0x66) || insn_has_prefix(&insn, 0xf3) || insn_has_prefix(&insn, 0xf2)))
    return "a mandatory prefix followed by another prefix: the decoder picks the variant table by "
           "the last prefix alone";
  // Four prefix bytes mean EVEX. The low three bits of the second are the map, and the low two of
  // the third are pp, where 1 stands for 66 and 3 for F2.
  if (insn.vex.count == 4 && (insn.vex.bytes[1] & 7) == 1 && (op[0] == 0x78 || op[0] == 0x79) &&
      ((insn.vex.bytes[2] & 3) == 1 || (insn.vex.bytes[2] & 3) == 3))
    return "EVEX 0F 78/79 with pp 66 or F2: map 1 shares the 0F tables, whose entries there are "
           "the AMD extract/insert forms (two byte immediates on 0F 78)";
  return nullptr;
}

struct mismatch {
  insn_bytes bytes;
  size_t head;
  size_t expected;
  int ret;
  int length;
};

// Stops at the end of the bytes, as the report asks for two more than the expected length: 17 for
// a 15-byte instruction.
std::string hex(const insn_bytes& bytes, size_t n) {
  std::string s;
  char piece[4];
  for (size_t i = 0; i < n && i < bytes.size(); ++i) {
    snprintf(piece, sizeof(piece), "%02x ", bytes[i]);
    s += piece;
  }
  return s;
}

void check_mode(int mode) {
  init_attribute_table_pointers();
  llvm_oracle llvm(mode);
  opcodes_oracle opcodes(mode);
  zydis_oracle zydis(mode);
  ASSERT_NE(llvm.context, nullptr);

  std::map<std::string, std::vector<mismatch>> mismatches;
  size_t compared = 0;
  std::map<std::string, size_t> excluded;
  for (const corpus_entry& entry : generate_corpus(mode)) {
    size_t lengths[] = {llvm.length(entry.bytes), opcodes.length(entry.bytes), zydis.length(entry.bytes)};
    // Zero means refused, so two refusals do not count as agreement. Lengths 5, 5, 0 give 5, and
    // 5, 6, 0 give 0. Three answers cannot hold two different agreeing pairs, so the order of the
    // loops does not matter.
    size_t expected = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = i + 1; j < 3; ++j)
        if (lengths[i] != 0 && lengths[i] == lengths[j])
          expected = lengths[i];
    decoded_instruction insn{};
    int ret = decode_instruction(&insn, entry.bytes.data(), entry.bytes.size(), mode);
    if (expected == 0)
      continue;
    // Asked before the lengths are compared, so the counts printed at the end also include entries
    // of these classes on which the decoder happens to agree.
    if (const char* reason = deliberate_difference(entry.bytes, insn, ret, mode); reason != nullptr) {
      ++excluded[reason];
      continue;
    }
    ++compared;
    if (ret == 0 && insn.length == expected)
      continue;
    mismatches[entry.map].push_back({entry.bytes, entry.head, expected, ret, ret == 0 ? insn.length : 0});
  }
  // Without this the test would pass with nothing checked if the disassemblers agreed on no entry
  // at all.
  EXPECT_GT(compared, 0u);
  printf("%zu lengths compared\n", compared);
  for (const auto& [reason, n] : excluded)
    printf("not compared (%zu): %s\n", n, reason.c_str());
  for (const auto& [map, list] : mismatches) {
    // One example per opcode (the same prefixes and opcode bytes), so that each fault shows once.
    std::string shown;
    std::vector<insn_bytes> heads;
    for (const mismatch& m : list) {
      insn_bytes head(m.bytes.begin(), m.bytes.begin() + static_cast<ptrdiff_t>(m.head));
      // At most 60 examples are shown per map; the failure message still gives the full number
      // from the list.
      if (std::find(heads.begin(), heads.end(), head) != heads.end() || heads.size() >= 60)
        continue;
      heads.push_back(head);
      shown += "\n  " + hex(m.bytes, m.expected + 2) + " expected " + std::to_string(m.expected) + ", decoder " +
               std::to_string(m.ret) + "/" + std::to_string(m.length);
    }
    // One failure for each map, added after the whole corpus has run, so a fault in one map does
    // not hide those in another.
    ADD_FAILURE() << map << ": " << list.size() << " lengths differ" << shown;
  }
}

TEST(insn_oracle, lengths_agree_in_64_bit_mode) {
  check_mode(INSN_MODE_64);
}
TEST(insn_oracle, lengths_agree_in_32_bit_mode) {
  check_mode(INSN_MODE_32);
}

// Every instruction of the corpus that the decoder accepts is refused for lack of data by each
// shorter buffer, which holds exactly the bytes before the cut (so ASan sees any read past it).
TEST(insn_oracle, every_shorter_buffer_has_no_data) {
  init_attribute_table_pointers();
  for (int mode : {INSN_MODE_64, INSN_MODE_32}) {
    for (const corpus_entry& entry : generate_corpus(mode)) {
      decoded_instruction insn{};
      if (decode_instruction(&insn, entry.bytes.data(), entry.bytes.size(), mode) != 0)
        continue;
      // An instruction of 5 bytes is tried with 0 to 4 of them. The answer must be
      // INSN_ERR_NO_DATA at each cut, since INSN_ERR_INVALID would wrongly say that more bytes
      // could not help.
      for (size_t cut = 0; cut < insn.length; ++cut) {
        insn_bytes shorter(entry.bytes.begin(), entry.bytes.begin() + static_cast<ptrdiff_t>(cut));
        decoded_instruction part{};
        ASSERT_EQ(decode_instruction(&part, shorter.data(), cut, mode), INSN_ERR_NO_DATA)
            << hex(entry.bytes, insn.length) << "cut at " << cut;
      }
    }
  }
}

}  // namespace
