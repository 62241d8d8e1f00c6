// The exception entry stubs, run on the host: a copy of them whose handlers are a recording one
// is entered through a frame built as the processor builds it, from a stack of either alignment
// and with the direction flag set, and returns through iretq; then the image's own stubs with
// their handlers on the simulated CPU.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kernel/decompressor/exception-frame.h"
#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/idt.h"
#include "test/sim-cpu/kernel-image-extent.h"
#include "test/unit/kernel/kernel-test-env.h"

extern "C" {
void probe_page_fault_entry();
void probe_nmi_entry();
void probe_early_vc_entry();
void probe_vc_entry();
// Builds the processor's frame (ss, rsp, rflags with DF, cs, rip = probe_resume, the error code
// when with_error_code) below a stack aligned to 16 and lowered by misalign, loads the registers
// from probe_before, sets DF and jumps to the stub; at probe_resume it stores the registers,
// flags and stack pointer it came back with.
void probe_raise(void (*stub)(), uint64_t error_code, uint64_t with_error_code, uint64_t misalign);
void probe_resume();
// Called by the stub: notes its stack pointer and flags, then goes on to probe_record.
void probe_handler();
void probe_record(exception_frame* frame, uint64_t error_code);

// Register values in frame order, r15 first, rdi last.
uint64_t probe_before[15];
uint64_t probe_after[15];
uint64_t probe_after_rflags;
uint64_t probe_after_rsp;
uint64_t probe_handler_rsp;
uint64_t probe_handler_rflags;
uint64_t probe_saved_rsp;
void (*probe_stub)();
}

asm(R"(
  .text
  .globl probe_raise
  .type probe_raise, @function
probe_raise:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, probe_saved_rsp(%rip)
  andq $-16, %rsp
  subq %rcx, %rsp
  movq %rdi, probe_stub(%rip)
  movq %rsp, %rax
  movq %ss, %r8
  pushq %r8
  pushq %rax
  pushfq
  orq $0x400, (%rsp)
  movq %cs, %r8
  pushq %r8
  leaq probe_resume(%rip), %r8
  pushq %r8
  testq %rdx, %rdx
  jz 1f
  pushq %rsi
1:
  movq probe_before+0x00(%rip), %r15
  movq probe_before+0x08(%rip), %r14
  movq probe_before+0x10(%rip), %r13
  movq probe_before+0x18(%rip), %r12
  movq probe_before+0x20(%rip), %rbp
  movq probe_before+0x28(%rip), %rbx
  movq probe_before+0x30(%rip), %r11
  movq probe_before+0x38(%rip), %r10
  movq probe_before+0x40(%rip), %r9
  movq probe_before+0x48(%rip), %r8
  movq probe_before+0x50(%rip), %rax
  movq probe_before+0x58(%rip), %rcx
  movq probe_before+0x60(%rip), %rdx
  movq probe_before+0x68(%rip), %rsi
  movq probe_before+0x70(%rip), %rdi
  std
  jmp *probe_stub(%rip)

  .globl probe_resume
probe_resume:
  movq %r15, probe_after+0x00(%rip)
  movq %r14, probe_after+0x08(%rip)
  movq %r13, probe_after+0x10(%rip)
  movq %r12, probe_after+0x18(%rip)
  movq %rbp, probe_after+0x20(%rip)
  movq %rbx, probe_after+0x28(%rip)
  movq %r11, probe_after+0x30(%rip)
  movq %r10, probe_after+0x38(%rip)
  movq %r9, probe_after+0x40(%rip)
  movq %r8, probe_after+0x48(%rip)
  movq %rax, probe_after+0x50(%rip)
  movq %rcx, probe_after+0x58(%rip)
  movq %rdx, probe_after+0x60(%rip)
  movq %rsi, probe_after+0x68(%rip)
  movq %rdi, probe_after+0x70(%rip)
  movq %rsp, probe_after_rsp(%rip)
  pushfq
  popq probe_after_rflags(%rip)
  cld
  movq probe_saved_rsp(%rip), %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size probe_raise, . - probe_raise

  .globl probe_handler
  .type probe_handler, @function
probe_handler:
  movq %rsp, probe_handler_rsp(%rip)
  pushfq
  popq probe_handler_rflags(%rip)
  jmp probe_record
  .size probe_handler, . - probe_handler
)");

namespace {

constexpr uint64_t FLAGS_DIRECTION = 0x400;
constexpr uint64_t CHANGED_RAX = 0x0a0a0a0a0a0a0a0a;
constexpr uint64_t CHANGED_RBX = 0x0b0b0b0b0b0b0b0b;

exception_frame recorded_frame;
uint64_t recorded_frame_address;
uint64_t recorded_error_code;
int handler_calls;

uint64_t address_of(void (*f)()) {
  return reinterpret_cast<uintptr_t>(f);
}

}  // namespace

// Notes what the stub passed, then changes two saved registers (one of them the register the
// stub keeps the frame in) to show that the stub returns through the frame.
void probe_record(exception_frame* frame, uint64_t error_code) {
  handler_calls++;
  recorded_frame = *frame;
  recorded_frame_address = reinterpret_cast<uintptr_t>(frame);
  recorded_error_code = error_code;
  frame->rax = CHANGED_RAX;
  frame->rbx = CHANGED_RBX;
}

namespace {

struct stub_case {
  const char* name;
  void (*stub)();
  bool processor_pushes_error_code;
};
const stub_case STUB_CASES[] = {
    {"page fault", probe_page_fault_entry, true},
    {"NMI", probe_nmi_entry, false},
    {"early #VC", probe_early_vc_entry, true},
    {"#VC", probe_vc_entry, true},
};

TEST(idt_entry, calls_the_handler_on_an_aligned_stack_with_the_direction_flag_clear_and_returns_through_the_frame) {
  for (const stub_case& c : STUB_CASES) {
    for (uint64_t misalign : {uint64_t{0}, uint64_t{8}}) {
      SCOPED_TRACE(std::string(c.name) + (misalign ? ", stack at 8 mod 16" : ", stack at 0 mod 16"));
      for (int i = 0; i < 15; i++)
        probe_before[i] = 0x1000000000000000u * static_cast<uint64_t>(i + 1) + static_cast<uint64_t>(i);
      handler_calls = 0;
      const uint64_t pushed_code = 0x5a;
      probe_raise(c.stub, pushed_code, c.processor_pushes_error_code ? 1 : 0, misalign);

      ASSERT_EQ(handler_calls, 1);
      // At a call the stack is 16-aligned, so the callee starts at 8 mod 16.
      EXPECT_EQ(probe_handler_rsp % 16, 8u);
      EXPECT_EQ(probe_handler_rflags & FLAGS_DIRECTION, 0u);
      EXPECT_EQ(recorded_error_code, c.processor_pushes_error_code ? pushed_code : 0u);
      EXPECT_EQ(recorded_frame.error_code, recorded_error_code);
      EXPECT_EQ(recorded_frame.rip, address_of(probe_resume));
      EXPECT_EQ(recorded_frame.rsp, probe_after_rsp);
      EXPECT_NE(recorded_frame.rflags & FLAGS_DIRECTION, 0u);
      // The frame is what the stack held: the processor's part right above the error code.
      EXPECT_EQ(recorded_frame_address + sizeof(exception_frame), probe_after_rsp);
      const uint64_t* saved = &recorded_frame.r15;
      for (int i = 0; i < 15; i++)
        EXPECT_EQ(saved[i], probe_before[i]) << "saved register " << i;

      // Back at the interrupted code: the registers as the frame held them, the flags restored.
      for (int i = 0; i < 15; i++) {
        uint64_t want = probe_before[i];
        if (i == 10)
          want = CHANGED_RAX;
        if (i == 5)
          want = CHANGED_RBX;
        EXPECT_EQ(probe_after[i], want) << "register " << i;
      }
      EXPECT_NE(probe_after_rflags & FLAGS_DIRECTION, 0u);
    }
  }
}

// The image's own stubs and handlers, entered the same way.
class boot_exception : public kernel_test {
 protected:
  sim_image_extent image{0x1000000, 0x1400000};

  boot_exception() {
    ignored_nmi_total = 0;
    for (int i = 0; i < 15; i++)
      probe_before[i] = 0x100 + static_cast<uint64_t>(i);
  }
  ~boot_exception() override { ignored_nmi_total = 0; }

  void expect_registers_kept() const {
    for (int i = 0; i < 15; i++)
      EXPECT_EQ(probe_after[i], probe_before[i]) << "register " << i;
  }
};

TEST_F(boot_exception, nmis_are_counted_and_return_to_the_interrupted_code) {
  for (int i = 0; i < 3; i++)
    probe_raise(nmi_entry, 0, 0, static_cast<uint64_t>(i % 2) * 8);
  EXPECT_EQ(ignored_nmi_total, 3);
  expect_registers_kept();
}

TEST_F(boot_exception, a_page_fault_maps_the_2_mib_around_cr2_and_returns) {
  cpu.cr3 = 0x9000;
  build_identity_maps(&page);
  cpu.cr2 = 0x12345678;
  probe_raise(page_fault_entry, 0x2, 1, 0);
  expect_registers_kept();
  auto entry = [](uint64_t table, int index) {
    return reinterpret_cast<const uint64_t*>(table)[index] & table_address_mask & ~uint64_t{0xfff};
  };
  uint64_t directory = entry(entry(top_level_table, 0), 0);
  EXPECT_EQ(reinterpret_cast<const uint64_t*>(directory)[0x91], 0x12200000u | IDENTITY_LARGE_PAGE_FLAGS);
}

}  // namespace
