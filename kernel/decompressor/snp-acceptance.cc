// SEV-SNP page validation is not in this image yet, so SEV-SNP never accepts memory here: an
// SEV-SNP guest that has memory to accept halts as on an unknown platform (the EFI road refuses
// SEV guests before it gets that far).

#include "kernel/decompressor/snp-acceptance.h"

bool snp_accept_range(uint64_t, uint64_t) {
  return false;
}
