// The #VC handlers of an image built without the SEV guest core: a #VC ends the boot with a
// message.

#include "kernel/decompressor/console.h"
#include "kernel/decompressor/idt.h"

namespace {

[[noreturn]] void unexpected_vc() {
  halt_with_message("#VC exception in a guest this image does not run");
}

}  // namespace

void on_early_vc_exception(exception_frame*, uint64_t) {
  unexpected_vc();
}

void on_vc_exception(exception_frame*, uint64_t) {
  unexpected_vc();
}
