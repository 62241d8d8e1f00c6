#pragma once
// The SEV state of the guest as far as this image's EFI road handles it: it boots where the
// processor reports no SEV, refuses SEV-SNP features it does not implement, and refuses to run
// as an SEV guest at all, since it does not set up encrypted-guest operation.

#include <cstdint>

#include "kernel/decompressor/sev-status.h"
#include "platform/boot-params.h"

// Status bits an SEV-SNP guest may show: 0, 1, 2, 7, 8, 9, 11, 14, 17, 18 and 23.
inline constexpr uint64_t SNP_FEATURES_REJECTED_MASK = 0xffffffffff79b478;

// status & SNP_FEATURES_REJECTED_MASK under SEV-SNP, else 0.
uint64_t rejected_snp_features(uint64_t status);

// Clears the page's cc_blob_pointer; the rest of a guest's set-up does not apply, since the
// main sequence stops before exit on a guest with SEV in force.
void setup_sev_guest(boot_param_page* page);
