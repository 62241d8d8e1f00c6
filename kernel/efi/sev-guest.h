#pragma once
// The SEV state of the guest as the EFI road sees it: the SEV-SNP feature check of the entry and
// the guest set-up before the jump into the kernel proper (kernel/decompressor/sev-guest.h).

#include "kernel/decompressor/sev-guest.h"
