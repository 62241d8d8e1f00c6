// The stub's identity markers. No code reads them: revocation checks in firmware and first-stage
// loaders read ".sbat", boot-loader tools read ".cvmagic", both straight from the file.

#define STUB_SBAT_RECORDS                                                           \
  "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"   \
  "corvane-stub,1," CORVANE_VENDOR ",corvane," CORVANE_VERSION "," CORVANE_HOME_URL \
  "\n"                                                                              \
  "corvane-stub.upstream,1,Upstream build from git,corvane," CORVANE_VERSION "," CORVANE_SOURCE_URL "\n"

[[gnu::used, gnu::section(".sbat")]] extern const char stub_sbat_records[] = STUB_SBAT_RECORDS;

[[gnu::used, gnu::section(".cvmagic")]] extern const char stub_magic[] =
    "#### LoaderInfo: corvane-stub " CORVANE_VERSION " ####";
