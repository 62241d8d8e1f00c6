/*
 * Models per-page access attributes behind the memory-attribute protocol. The three callbacks cast
 * the protocol pointer to the fake and pass on to get or change, which validate the range, work on
 * page_attributes, append the outcome to calls and then tell the observer. A page without an entry
 * counts as having no attributes.
 */
#include "test/fake-firmware/memory-attribute.h"

namespace {

// Works only while proto is the first member, which the constructor asserts at compile time.
fake_memory_attribute* self_of(efi_memory_attribute_protocol* self) {
  return reinterpret_cast<fake_memory_attribute*>(self);
}

efi_status EFIAPI fake_get_memory_attributes(efi_memory_attribute_protocol* self, efi_physical_address base,
                                             uint64_t length, uint64_t* attributes) {
  FAKE_PROTOCOL_CALL(fake_status);
  return self_of(self)->get(base, length, attributes);
}

efi_status EFIAPI fake_set_memory_attributes(efi_memory_attribute_protocol* self, efi_physical_address base,
                                             uint64_t length, uint64_t attributes) {
  FAKE_PROTOCOL_CALL(fake_status);
  return self_of(self)->change(memory_attribute_call::set, base, length, attributes);
}

efi_status EFIAPI fake_clear_memory_attributes(efi_memory_attribute_protocol* self, efi_physical_address base,
                                               uint64_t length, uint64_t attributes) {
  FAKE_PROTOCOL_CALL(fake_status);
  return self_of(self)->change(memory_attribute_call::clear, base, length, attributes);
}

// The last test rejects ranges that wrap: base 0xFFFFFFFFFFFFF000 with length 0x1000 adds up to 0.
bool valid_range(uint64_t base, uint64_t length) {
  return length != 0 && base % EFI_PAGE_SIZE == 0 && length % EFI_PAGE_SIZE == 0 && base + length > base;
}

}  // namespace

fake_memory_attribute::fake_memory_attribute() {
  static_assert(offsetof(fake_memory_attribute, proto) == 0);
  proto.GetMemoryAttributes = fake_get_memory_attributes;
  proto.SetMemoryAttributes = fake_set_memory_attributes;
  proto.ClearMemoryAttributes = fake_clear_memory_attributes;
}

void fake_memory_attribute::install(fake_handles& handles) {
  handles.add(this, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &proto);
}

// Entries are keyed by page base address, so an address inside a page finds nothing and gives 0.
uint64_t fake_memory_attribute::attributes_of(uint64_t page) const {
  auto it = page_attributes.find(page);
  return it == page_attributes.end() ? 0 : it->second;
}

std::vector<memory_attribute_call> fake_memory_attribute::calls_of(memory_attribute_call::kind_t kind) const {
  std::vector<memory_attribute_call> out;
  for (const auto& c : calls)
    if (c.kind == kind)
      out.push_back(c);
  return out;
}

efi_status fake_memory_attribute::change(memory_attribute_call::kind_t kind, uint64_t base, uint64_t length,
                                         uint64_t attributes) {
  efi_status s = EFI_SUCCESS;
  // The changes_ counter advances only for requests that pass this validation, so rejected ones do
  // not count towards fail_at.
  if (!valid_range(base, length) || attributes == 0 || (attributes & ~EFI_MEMORY_ACCESS_MASK) != 0)
    s = EFI_INVALID_PARAMETER;
  else if (changes_++ == fail_at)
    s = fail_status;
  else
    s = kind == memory_attribute_call::set ? set_status : clear_status;
  // Only a successful request alters pages. Setting adds to the bits already there and clearing
  // removes just the named ones: a page that is read-only and execute-protected, cleared of
  // read-only, stays execute-protected.
  if (s == EFI_SUCCESS)
    for (uint64_t page = base; page < base + length; page += EFI_PAGE_SIZE) {
      uint64_t& a = page_attributes[page];
      a = kind == memory_attribute_call::set ? a | attributes : a & ~attributes;
    }
  // Logged with the final status and after the pages have changed, so the observer already sees
  // the new state.
  calls.push_back({kind, base, length, attributes, s});
  if (observer)
    observer(calls.back());
  return s;
}

efi_status fake_memory_attribute::get(uint64_t base, uint64_t length, uint64_t* attributes) {
  efi_status s = EFI_SUCCESS;
  uint64_t found = 0;
  if (!attributes || !valid_range(base, length)) {
    s = EFI_INVALID_PARAMETER;
  } else {
    // The first page is the reference. One differing page fails the whole query, and the caller's
    // attributes are then left unwritten.
    found = attributes_of(base);
    for (uint64_t page = base; page < base + length; page += EFI_PAGE_SIZE)
      if (attributes_of(page) != found)
        s = EFI_NO_MAPPING;  // the pages of the range disagree
    if (s == EFI_SUCCESS)
      *attributes = found;
  }
  // A failed query is logged with attributes 0, even when the first page had some.
  calls.push_back({memory_attribute_call::get, base, length, s == EFI_SUCCESS ? found : 0, s});
  if (observer)
    observer(calls.back());
  return s;
}

void PrintTo(const memory_attribute_call& call, std::ostream* os) {
  // Indexed by the numeric value of the kind, so the order here must match that of the
  // enumerators.
  static constexpr const char* KINDS[] = {"get", "set", "clear"};
  *os << KINDS[call.kind] << "(base=0x" << std::hex << call.base << ", length=0x" << call.length << ", attributes=0x"
      << call.attributes << ", status=0x" << call.status << std::dec << ")";
}
