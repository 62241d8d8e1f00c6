// SEV-SNP's part in memory acceptance: the range is made private and validated page by page.

#include "kernel/decompressor/snp-acceptance.h"

#include "kernel/decompressor/sev-guest.h"
#include "kernel/decompressor/sev-snp.h"

bool snp_accept_range(uint64_t start, uint64_t end) {
  if (!snp_in_force())
    return false;
  range_to_private(start, end);
  return true;
}
