// A tiny freestanding program linked like the stub (static PIE, our section layout). The
// converter test turns it into a PE image, loads that at a base of its own and calls the entry.
#include <cstdint>

extern "C" {

__attribute__((noinline)) int sample_twice(int x) {
  return 2 * x;
}
__attribute__((noinline)) int sample_square(int x) {
  return x * x;
}

struct sample_operation {
  const char* name;
  int (*apply)(int);
};

// Writable and externally visible, so the compiler must read the pointers from memory: they
// are what the base relocations fix up.
sample_operation sample_operations[] = {{"twice", sample_twice}, {"square", sample_square}};
const char* sample_greeting = "corvane";
uint64_t sample_calls;  // zero-initialised: lands in .bss

__attribute__((section(".sbat"), used)) const char sample_sbat[] =
    "sbat,1,SBAT Version,sbat,1,https://example.invalid/sbat\n";
__attribute__((section(".cvmagic"), used)) const char sample_cvmagic[] = "#### LoaderInfo: corvane-stub sample ####";

// Returns twice(n) + square(n) + the first letter of each operation name + greeting[1] + the
// number of calls so far, n being the second argument.
__attribute__((ms_abi)) uint64_t efi_main(void* image_handle, void* system_table) {
  (void)image_handle;
  const int n = static_cast<int>(reinterpret_cast<uintptr_t>(system_table));
  uint64_t sum = 0;
  for (const auto& op : sample_operations)
    sum += static_cast<uint64_t>(op.apply(n)) + static_cast<uint8_t>(op.name[0]);
  ++sample_calls;
  return sum + static_cast<uint8_t>(sample_greeting[1]) + sample_calls;
}

}  // extern "C"
