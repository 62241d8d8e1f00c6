// The instruction decoder on arbitrary bytes in both modes: it reads only inside the buffer
// (the input sits in an allocation of exactly its size), returns one of its three results, and
// an instruction it accepts is refused for lack of data by every shorter buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/decompressor/insn-decoder.h"

namespace {

void check(const uint8_t* data, size_t size, int mode) {
  decoded_instruction insn{};
  int ret = decode_instruction(&insn, data, size, mode);
  if (ret != 0 && ret != INSN_ERR_NO_DATA && ret != INSN_ERR_INVALID)
    __builtin_trap();
  if (ret != 0)
    return;
  size_t cap = size < INSN_MAX_LENGTH ? size : INSN_MAX_LENGTH;
  if (insn.length == 0 || insn.length > cap || insn.next != data + insn.length)
    __builtin_trap();
  // Without its five-byte marker a truncated marker is an instruction of its own (0F 0B is UD2).
  if (insn.emulate_prefix_size != 0)
    return;
  for (size_t shorter = 0; shorter < insn.length; ++shorter) {
    std::vector<uint8_t> copy(data, data + shorter);
    decoded_instruction cut{};
    if (decode_instruction(&cut, copy.data(), shorter, mode) != INSN_ERR_NO_DATA)
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    init_attribute_table_pointers();
    ready = true;
  }
  std::vector<uint8_t> bytes(data, data + size);
  check(bytes.data(), bytes.size(), INSN_MODE_64);
  check(bytes.data(), bytes.size(), INSN_MODE_32);
  return 0;
}
