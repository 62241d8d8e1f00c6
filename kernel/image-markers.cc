// The kernel image's SBAT record: no code reads it; revocation checks in firmware and first-stage
// loaders read ".sbat" straight from the file.

#define KERNEL_SBAT_RECORDS                                                       \
  "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n" \
  "corvane-kernel,1," CORVANE_VENDOR ",corvane-kernel," CORVANE_VERSION "," CORVANE_HOME_URL "\n"

[[gnu::used, gnu::section(".sbat")]] extern const char kernel_sbat_records[] = KERNEL_SBAT_RECORDS;
