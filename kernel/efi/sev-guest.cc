// SEV as the EFI road sees it; until the guest core is linked the set-up only clears the blob.

#include "kernel/efi/sev-guest.h"

uint64_t rejected_snp_features(uint64_t status) {
  if ((status & SEV_STATUS_SNP) == 0)
    return 0;
  return status & SNP_FEATURES_REJECTED_MASK;
}

void setup_sev_guest(boot_param_page* page) {
  if (page)
    page->cc_blob_pointer = 0;
}
