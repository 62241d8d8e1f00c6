// The Authenticode digest against the one efitools computes for the same file, the signature-list
// look-up, and the addon verdict with its messages.
#include "src/boot/revocation.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/efi/image-security.h"
#include "src/boot/pe.h"
#include "src/boot/tofu.h"
#include "src/boot/util.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-pe-builder.h"

namespace {

using bytes = std::vector<uint8_t>;
using digest_bytes = std::array<uint8_t, SHA256_DIGEST_SIZE>;

namespace fs = std::filesystem;

// Digests are checked against command-line tools, so each test gets a scratch directory through
// which files are handed over and read back.
class revocation : public stub_test {
 protected:
  // The process id keeps test processes that run side by side out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("revocation-test-" + std::to_string(getpid()));

  revocation() { fs::create_directories(dir); }
  ~revocation() override { fs::remove_all(dir); }

  void write_file(const fs::path& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  // A file that does not exist reads as empty, so a failed tool shows up in the callers as a wrong
  // size.
  bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
  }

  // True only for exit status 0, so a tool that is not installed fails the expectation instead of
  // passing unnoticed. The output is discarded.
  bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  // The digest efitools puts into a one-entry SHA-256 signature list for file.
  digest_bytes reference_digest(const bytes& file) {
    write_file(dir / "in.efi", file);
    // The name is reused for each case; without the removal, a failed run would leave the previous
    // digest to be read as this one's.
    fs::remove(dir / "out.esl");
    EXPECT_TRUE(run("hash-to-efi-sig-list " + (dir / "in.efi").string() + " " + (dir / "out.esl").string()));
    const bytes esl = read_file(dir / "out.esl");
    digest_bytes d{};
    // A list header of 28 bytes and one entry of 48, an owner of 16 bytes and a digest of 32, make
    // 76. The digest is the last 32 bytes.
    EXPECT_EQ(esl.size(), sizeof(efi_signature_list) + EFI_SHA256_SIGNATURE_SIZE);
    // Keeps the subtraction from wrapping when the tool left no output; the digest then stays
    // zero.
    if (esl.size() >= SHA256_DIGEST_SIZE)
      std::memcpy(d.data(), esl.data() + esl.size() - SHA256_DIGEST_SIZE, SHA256_DIGEST_SIZE);
    return d;
  }

  // file signed by sbsign with a throwaway key: a real certificate table at the end.
  bytes signed_file(const bytes& file) {
    // Each call makes a new key, which goes away with the directory. With -nodes it has no
    // passphrase, so sbsign runs unattended.
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    EXPECT_TRUE(run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=revocation-test -days 1 -keyout " + key +
                    " -out " + cert));
    write_file(dir / "unsigned.efi", file);
    EXPECT_TRUE(run("sbsign --key " + key + " --cert " + cert + " --output " + (dir / "signed.efi").string() + " " +
                    (dir / "unsigned.efi").string()));
    return read_file(dir / "signed.efi");
  }
};

// For files that must hash. A failure is recorded as a test failure and the result stays zero.
digest_bytes digest_of(const bytes& file) {
  digest_bytes d{};
  EXPECT_EQ(pe_buffer_authenticode_sha256(file.data(), file.size(), d.data()), EFI_SUCCESS);
  return d;
}

// A digest of one repeated byte, used both as list content and as a mark that shows whether an
// output was written.
digest_bytes filled(uint8_t b) {
  digest_bytes d;
  d.fill(b);
  return d;
}

// Overwrites four bytes in host order at an offset that need not be aligned. The offset is not
// checked, so all four bytes must lie in the file.
void put_u32(bytes* file, size_t offset, uint32_t value) {
  std::memcpy(file->data() + offset, &value, sizeof(value));
}

// File offset of the certificate-table entry of a builder image.
size_t certificate_entry_offset(const pe_builder_image& image) {
  // The data directories start at 96 in a PE32 optional header and at 112 in a PE32+ one. The
  // certificate table is entry 4 of 8 bytes each, so for PE32+ the result is e_lfanew + 24 + 112 +
  // 32.
  const size_t directories =
      image.pe32 ? offsetof(pe_optional_header32, DataDirectory) : offsetof(pe_optional_header64, DataDirectory);
  return image.e_lfanew + offsetof(pe_image_headers64, OptionalHeader) + directories +
         IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(pe_data_directory_entry);
}

// Swaps section headers i and j in a built file: the data stays where it is.
void swap_section_headers(bytes* file, const pe_builder_image& image, size_t i, size_t j) {
  // i and j must differ, as the swapped ranges may not overlap. Each header keeps its own raw
  // offset, so only the listing order changes.
  const size_t table = pe_builder_section_table_offset(image);
  std::swap_ranges(file->begin() + static_cast<ptrdiff_t>(table + i * sizeof(pe_section_header)),
                   file->begin() + static_cast<ptrdiff_t>(table + (i + 1) * sizeof(pe_section_header)),
                   file->begin() + static_cast<ptrdiff_t>(table + j * sizeof(pe_section_header)));
}

TEST_F(revocation, digest_matches_efitools) {
  struct digest_case {
    const char* name;
    bytes file;
  };
  std::vector<digest_case> cases;

  const pe_builder_image plain = pe_builder_default_image();
  cases.push_back({"PE32+ in file order", pe_builder_build(plain)});

  pe_builder_image pe32 = pe_builder_default_image();
  pe32.pe32 = true;
  cases.push_back({"PE32", pe_builder_build(pe32)});

  bytes reversed = pe_builder_build(plain);
  // Swapping 0 with 4 and 1 with 3 reverses five headers; the middle one stays. The hash has to
  // take the section data by file offset and not in table order.
  swap_section_headers(&reversed, plain, 0, 4);
  swap_section_headers(&reversed, plain, 1, 3);
  cases.push_back({"sections listed out of file order", reversed});

  pe_builder_image empty_section = pe_builder_default_image();
  pe_builder_section bss = pe_builder_text_section(".bss", "");
  bss.pointer_to_raw_data = 0x7fffff00;  // beyond the file: nothing is read for it
  bss.virtual_size = 0x1000;
  // Placed between sections that have data, so the walk has to step over it and carry on.
  empty_section.sections.insert(empty_section.sections.begin() + 2, bss);
  cases.push_back({"a section without raw data", pe_builder_build(empty_section)});

  // Authenticode also covers data after the last section, so these eight bytes must change the
  // digest in the same way for both sides.
  bytes trailing = pe_builder_build(plain);
  trailing.insert(trailing.end(), {'d', 'e', 'b', 'u', 'g', 0, 0, 0});
  cases.push_back({"bytes after the sections, no certificate table", trailing});

  cases.push_back({"signed: a certificate table at the end", signed_file(pe_builder_build(plain))});
  cases.push_back({"signed, sections out of file order", signed_file(reversed)});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(digest_of(c.file), reference_digest(c.file));
  }

  // Only the header bytes differ between a table in file order and one out of it; a signature
  // changes nothing that is hashed.
  EXPECT_NE(digest_of(reversed), digest_of(cases[0].file));
  // The indexes follow the order of the push_back calls: 5 is the signed copy of 0. A case added
  // in front of them shifts both.
  EXPECT_EQ(digest_of(cases[5].file), digest_of(cases[0].file));
}

TEST_F(revocation, digest_faults) {
  const pe_builder_image plain = pe_builder_default_image();
  // The offsets are worked out once on the unchanged image, and each case then changes its own
  // copy of good.
  const size_t entry = certificate_entry_offset(plain);
  const size_t size_of_headers = plain.e_lfanew + offsetof(pe_image_headers64, OptionalHeader.SizeOfHeaders);
  const size_t table = pe_builder_section_table_offset(plain);
  const size_t last = table + (plain.sections.size() - 1) * sizeof(pe_section_header);
  const bytes good = pe_builder_build(plain);
  // Gives the changes the last section's real raw offset, from which they compute sizes that end
  // just past the file.
  const auto last_header = pe_builder_headers(plain).back();

  struct fault_case {
    const char* name;
    // A plain function pointer, which a lambda without captures converts to; all offsets come in
    // as arguments and a change ignores those it does not need.
    void (*change)(bytes* file, size_t entry, size_t size_of_headers, size_t last, const pe_section_header& h);
    efi_status want;
  };
  const fault_case cases[] = {
      {"unchanged", [](bytes*, size_t, size_t, size_t, const pe_section_header&) {}, EFI_SUCCESS},
      {"SizeOfHeaders ends with the certificate entry",
       [](bytes* f, size_t e, size_t soh, size_t, const pe_section_header&) {
         // The hash leaves out the eight-byte certificate entry, so the headers must contain all
         // of it. Ending right behind it is the smallest size accepted.
         put_u32(f, soh, static_cast<uint32_t>(e + 8));
       },
       EFI_SUCCESS},
      {"SizeOfHeaders cuts the certificate entry",
       [](bytes* f, size_t e, size_t soh, size_t, const pe_section_header&) {
         // One byte less, and the entry's last byte falls outside the headers.
         put_u32(f, soh, static_cast<uint32_t>(e + 7));
       },
       EFI_LOAD_ERROR},
      {"SizeOfHeaders is the file size",
       [](bytes* f, size_t, size_t soh, size_t, const pe_section_header&) {
         // The largest value accepted; the next case adds one.
         put_u32(f, soh, static_cast<uint32_t>(f->size()));
       },
       EFI_SUCCESS},
      {"SizeOfHeaders past the end",
       [](bytes* f, size_t, size_t soh, size_t, const pe_section_header&) {
         put_u32(f, soh, static_cast<uint32_t>(f->size() + 1));
       },
       EFI_LOAD_ERROR},
      {"last section's data one byte past the end",
       [](bytes* f, size_t, size_t, size_t l, const pe_section_header& h) {
         // With a file of 0x1000 bytes and data at 0xe00, the size becomes 0x201 and the data
         // would end at 0x1001.
         put_u32(f, l + offsetof(pe_section_header, SizeOfRawData),
                 static_cast<uint32_t>(f->size() - h.PointerToRawData + 1));
       },
       EFI_LOAD_ERROR},
      {"last section's data at an offset past the end",
       [](bytes* f, size_t, size_t, size_t l, const pe_section_header&) {
         put_u32(f, l + offsetof(pe_section_header, PointerToRawData), static_cast<uint32_t>(f->size() + 1));
       },
       EFI_LOAD_ERROR},
      {"last section's data at an offset near 4 GiB",
       [](bytes* f, size_t, size_t, size_t l, const pe_section_header&) {
         // The end is 0x100000100, which wraps to 0x100 in 32 bits and would look as if it lay
         // inside the file. The sum has to be made in a wider type or avoided.
         put_u32(f, l + offsetof(pe_section_header, PointerToRawData), 0xffffff00);
         put_u32(f, l + offsetof(pe_section_header, SizeOfRawData), 0x200);
       },
       EFI_LOAD_ERROR},
      {"a certificate table as large as the bytes after the sections",
       [](bytes* f, size_t e, size_t, size_t, const pe_section_header&) {
         // The table's offset is the old file size, so it is stored before the file grows. The 16
         // bytes added are then exactly the size claimed.
         put_u32(f, e, static_cast<uint32_t>(f->size()));
         f->resize(f->size() + 16, 0xa5);
         put_u32(f, e + 4, 16);
       },
       EFI_SUCCESS},
      {"a certificate table larger than the bytes after the sections",
       [](bytes* f, size_t e, size_t, size_t, const pe_section_header&) {
         put_u32(f, e, static_cast<uint32_t>(f->size()));
         f->resize(f->size() + 16, 0xa5);
         // Claims 17 bytes where 16 follow the sections.
         put_u32(f, e + 4, 17);
       },
       EFI_LOAD_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes file = good;
    c.change(&file, entry, size_of_headers, last, last_header);
    // The mark must still be there after a failure, which shows that no partial digest was
    // written.
    digest_bytes d = filled(0x5e);
    EXPECT_EQ(pe_buffer_authenticode_sha256(file.data(), file.size(), d.data()), c.want);
    if (c.want != EFI_SUCCESS)
      EXPECT_EQ(d, filled(0x5e));
  }

  // Every header the section-table walk refuses is refused here too, and a digest is written
  // only for what the walk accepts.
  for (const auto& f : PE_BUILDER_FAULTS) {
    SCOPED_TRACE(f.name);
    pe_builder_image image = pe_builder_default_image();
    pe_builder_apply_fault(&image, f.fault);
    const bytes file = pe_builder_build(image);
    const pe_section_header* t = nullptr;
    size_t n = 0;
    const efi_status walk = pe_section_table_from_base(file, &t, &n, nullptr);
    digest_bytes d{};
    const efi_status s = pe_buffer_authenticode_sha256(file.data(), file.size(), d.data());
    // Checked in one direction only: the digest may refuse an image whose section table is
    // accepted, as it does above for data past the end of the file.
    if (walk != EFI_SUCCESS)
      EXPECT_EQ(s, EFI_LOAD_ERROR);
  }

  // Shorter than a DOS header.
  digest_bytes d{};
  // A DOS header has 64 bytes, so this is the largest size that is still too short.
  EXPECT_EQ(pe_buffer_authenticode_sha256(good.data(), 63, d.data()), EFI_LOAD_ERROR);
}

TEST_F(revocation, section_headers_sort_by_raw_offset_as_unsigned) {
  pe_section_header low{}, high{}, same{};
  low.PointerToRawData = 0x400;
  high.PointerToRawData = 0x80000000;  // negative as a signed value
  same.PointerToRawData = 0x400;
  // Compared as signed numbers, 0x80000000 would sort before 0x400 and the sections would be
  // hashed in the wrong order. Equal offsets compare as 0.
  EXPECT_EQ(section_header_compare_raw_offset(&low, &high), -1);
  EXPECT_EQ(section_header_compare_raw_offset(&high, &low), 1);
  EXPECT_EQ(section_header_compare_raw_offset(&low, &same), 0);
}

// One EFI_SIGNATURE_LIST; entries are (owner, signature) pairs already joined.
bytes signature_list(const efi_guid& type, uint32_t signature_size, const std::vector<bytes>& entries,
                     uint32_t header_size = 0, std::optional<uint32_t> list_size = std::nullopt) {
  // The optional signature header lies between the list header and the entries; its filler bytes
  // are meant to be skipped.
  bytes body(header_size, 0x11);
  for (const auto& e : entries)
    body.insert(body.end(), e.begin(), e.end());
  efi_signature_list h{};
  h.SignatureType = type;
  h.SignatureHeaderSize = header_size;
  // Taken as given and not compared with the entries, so a test can build a list whose stride does
  // not fit its content.
  h.SignatureSize = signature_size;
  // By default the true size: two 48-byte entries after the 28-byte header give 124. An explicit
  // list_size overrides it to describe a damaged list, while the bytes themselves stay.
  h.SignatureListSize = list_size.value_or(static_cast<uint32_t>(sizeof(h) + body.size()));
  bytes out(sizeof(h));
  std::memcpy(out.data(), &h, sizeof(h));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Only the first 16 bytes of owner_and_more are used, so a whole digest can be passed and its
// beginning poses as an owner.
bytes entry(const digest_bytes& owner_and_more, const digest_bytes& digest) {
  bytes e(owner_and_more.begin(), owner_and_more.begin() + EFI_SIGNATURE_OWNER_SIZE);
  e.insert(e.end(), digest.begin(), digest.end());
  return e;
}

bytes join(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A signature type other than SHA-256, for lists whose entries must not match even if their bytes
// do.
constexpr efi_guid X509_GUID = {0xa5c059a1, 0x94e4, 0x4aa7, {0x87, 0xb5, 0xab, 0x15, 0x5c, 0x2b, 0xf0, 0x72}};

TEST_F(revocation, signature_lists) {
  const digest_bytes wanted = filled(0xd1);
  const digest_bytes other = filled(0x22);
  const digest_bytes owner = filled(0x0e);
  const bytes hit = entry(owner, wanted);
  const bytes miss = entry(owner, other);
  // An entry whose owner bytes are the start of the wanted digest.
  const bytes owner_only = entry(wanted, other);
  // SignatureHeaderSize 49 in a list of 28 + 48 bytes: no entry can follow the header.
  bytes header_too_large = signature_list(EFI_CERT_SHA256_GUID, 48, {hit});
  // Patched in afterwards, because passing 49 to signature_list would add 49 filler bytes and
  // enlarge the list to match.
  put_u32(&header_too_large, offsetof(efi_signature_list, SignatureHeaderSize), 49);

  struct list_case {
    const char* name;
    bytes data;
    bool want;
  };
  // An entry counts only with a size of exactly 48 bytes. The cut entry has a list size of 123,
  // one byte short of the two entries' 124, and the match is the second. Sizes of 27 and 77 lie
  // just below the 28-byte header and just past the 76 bytes of data. A damaged list ends the
  // search, so the match behind it is not found.
  const list_case cases[] = {
      {"empty", {}, false},
      {"one entry", signature_list(EFI_CERT_SHA256_GUID, 48, {hit}), true},
      {"third entry", signature_list(EFI_CERT_SHA256_GUID, 48, {miss, miss, hit}), true},
      {"after a signature header", signature_list(EFI_CERT_SHA256_GUID, 48, {hit}, 12), true},
      {"second list", join({signature_list(X509_GUID, 48, {miss}), signature_list(EFI_CERT_SHA256_GUID, 48, {hit})}),
       true},
      {"X.509 list only", signature_list(X509_GUID, 48, {hit}), false},
      {"entries of 47 bytes", signature_list(EFI_CERT_SHA256_GUID, 47, {hit}), false},
      {"entries of 64 bytes", signature_list(EFI_CERT_SHA256_GUID, 64, {join({hit, bytes(16)})}), false},
      {"owner bytes only", signature_list(EFI_CERT_SHA256_GUID, 48, {owner_only}), false},
      {"no matching entry", signature_list(EFI_CERT_SHA256_GUID, 48, {miss, miss}), false},
      {"entry cut by the list size",
       signature_list(EFI_CERT_SHA256_GUID, 48, {miss, hit}, 0, static_cast<uint32_t>(28 + 48 + 47)), false},
      {"signature header larger than the list", header_too_large, false},
      {"list size below its header", signature_list(EFI_CERT_SHA256_GUID, 48, {hit}, 0, 27), false},
      {"damaged list before the match",
       join({signature_list(X509_GUID, 48, {miss}, 0, 0x10000), signature_list(EFI_CERT_SHA256_GUID, 48, {hit})}),
       false},
      {"list size past the data", signature_list(EFI_CERT_SHA256_GUID, 48, {hit}, 0, 28 + 49), false},
      {"trailing bytes shorter than a header", join({signature_list(EFI_CERT_SHA256_GUID, 48, {miss}), bytes(27, 0)}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty vector need not return null from data(), so null is passed explicitly: null with
    // size 0 is a valid empty input.
    EXPECT_EQ(signature_list_has_sha256(c.data.empty() ? nullptr : c.data.data(), c.data.size(), wanted.data()),
              c.want);
  }
}

// Stands in for the trust-on-first-use context: the check reads only these four fields.
struct lists_context {
  // The names match those in tofu_context, which the check is also called with further down. The
  // pointers are borrowed, so the lists have to outlive the context.
  const void* dbx;
  size_t dbx_size;
  const void* moklistx;
  size_t moklistx_size;
};

TEST_F(revocation, addon_verdict_and_messages) {
  const bytes file = pe_builder_build(pe_builder_default_image());
  const digest_bytes d = digest_of(file);
  // Names the digest of this very file, so a match shows that the check hashes the addon and looks
  // the result up.
  const bytes listed = signature_list(EFI_CERT_SHA256_GUID, 48, {entry(filled(0), d)});
  const bytes unlisted = signature_list(EFI_CERT_SHA256_GUID, 48, {entry(filled(0), filled(1))});
  const std::string revoked = "Addon '\\loader\\addons\\a.addon.efi' is revoked by its hash in dbx or MokListX";
  const std::string no_hash = "Unable to calculate Authenticode hash of addon '\\loader\\addons\\a.addon.efi'";

  struct verdict_case {
    const char* name;
    // Null stands for a list that does not exist and becomes a null pointer with size 0 in the
    // context.
    const bytes* dbx;
    const bytes* moklistx;
    size_t file_size;
    // A file that cannot be hashed counts as revoked even when there are no lists, so an error
    // leads to refusal and not to acceptance.
    bool want;
    std::string message;
  };
  const verdict_case cases[] = {
      {"no lists", nullptr, nullptr, file.size(), false, ""},
      {"neither list names it", &unlisted, &unlisted, file.size(), false, ""},
      {"in dbx", &listed, nullptr, file.size(), true, revoked},
      {"in MokListX", &unlisted, &listed, file.size(), true, revoked},
      {"not a whole PE file", nullptr, nullptr, 100, true, no_hash},
      {"empty file", nullptr, nullptr, 0, true, no_hash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a message from an earlier row could satisfy the search below or break a row
    // that expects silence.
    console.calls.clear();
    const lists_context ctx = {c.dbx ? c.dbx->data() : nullptr, c.dbx ? c.dbx->size() : 0,
                               c.moklistx ? c.moklistx->data() : nullptr, c.moklistx ? c.moklistx->size() : 0};
    // The empty file comes in as null with size 0, the one combination in which the buffer may be
    // null.
    EXPECT_EQ(addon_revoked(&ctx, c.file_size ? file.data() : nullptr, c.file_size, u"\\loader\\addons\\a.addon.efi"),
              c.want);
    if (c.message.empty())
      EXPECT_EQ(console.text(), "");
    else
      EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
  }
}

TEST_F(revocation, the_trust_on_first_use_context_lends_its_copies) {
  const bytes file = pe_builder_build(pe_builder_default_image());
  const bytes listed = signature_list(EFI_CERT_SHA256_GUID, 48, {entry(filled(0), digest_of(file))});
  for (bool in_dbx : {true, false}) {
    SCOPED_TRACE(in_dbx ? "dbx" : "MokListX");
    tofu_context c;
    // Chooses which of the two lists is filled; the other stays unset, so each one has to be
    // enough by itself.
    pool_ptr<uint8_t>& copy = in_dbx ? c.dbx : c.moklistx;
    // The context owns its copy: the pool pointer takes over the allocation and releases it when
    // the context goes out of scope.
    copy.reset(static_cast<uint8_t*>(xmalloc(listed.size())));
    std::memcpy(copy.get(), listed.data(), listed.size());
    (in_dbx ? c.dbx_size : c.moklistx_size) = listed.size();
    EXPECT_TRUE(addon_revoked(&c, file.data(), file.size(), u"a.addon.efi"));
  }
  // A context with neither list set revokes nothing.
  tofu_context empty;
  EXPECT_FALSE(addon_revoked(&empty, file.data(), file.size(), u"a.addon.efi"));
}

TEST_F(revocation, programming_errors_are_assertions) {
  const lists_context ctx{};
  const uint8_t byte = 0;
  digest_bytes d{};
  const auto halts = ::testing::ExitedWithCode(FAKE_HALT_EXIT);
  // The cast names the context type, which a bare nullptr would not carry; the check is called
  // with two different types in these tests.
  EXPECT_EXIT(addon_revoked(static_cast<const lists_context*>(nullptr), &byte, 1, u"x"), halts, "Assertion 'c' failed");
  // The message is matched as a regular expression, so the bars of the || are escaped. Null is
  // refused here because the size is 1.
  EXPECT_EXIT(addon_revoked(&ctx, nullptr, 1, u"x"), halts, "Assertion 'buffer \\|\\| size == 0' failed");
  EXPECT_EXIT(addon_revoked(&ctx, &byte, 1, nullptr), halts, "Assertion 'path' failed");
  // Null is refused here even with size 0, unlike in addon_revoked, which has to deal with an
  // empty file before it asks for a digest.
  EXPECT_EXIT(pe_buffer_authenticode_sha256(nullptr, 0, d.data()), halts, "Assertion 'buffer' failed");
  EXPECT_EXIT(signature_list_has_sha256(nullptr, 1, d.data()), halts, "Assertion 'data \\|\\| size == 0' failed");
}

}  // namespace
