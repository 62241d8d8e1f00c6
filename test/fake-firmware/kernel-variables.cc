/*
 * Emulates the GetVariable and SetVariable runtime services on an in-memory map. These services
 * receive no object pointer, so the callbacks reach their state through one file-wide pointer to
 * the active fake. Construction saves the old table entries and pointer and puts its own in place;
 * destruction puts them back, so nested fakes must end in reverse order.
 */
#include "test/fake-firmware/kernel-variables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

fake_kernel_variables* active_variables = nullptr;

fake_kernel_variables& variables() {
  if (!active_variables) {
    std::fprintf(stderr, "variable service called without fake_kernel_variables\n");
    std::abort();
  }
  return *active_variables;
}

// The explicit length matters: GUID bytes may contain zeros, which would otherwise cut the key
// short.
fake_kernel_variables::key key_of(const char16_t* name, const efi_guid& vendor) {
  return {std::u16string(name), std::string(reinterpret_cast<const char*>(&vendor), sizeof(vendor))};
}

efi_status EFIAPI get_variable(const char16_t* name, const efi_guid* vendor, uint32_t* attributes, size_t* size,
                               void* data) {
  fake_kernel_variables& v = variables();
  if (!name || !vendor || !size)
    return EFI_INVALID_PARAMETER;
  // The hook comes before both lookups, so what it changes in get_status or store already counts
  // for this call.
  if (v.before_get)
    v.before_get(name, data != nullptr);
  // Matches by name alone, whatever the vendor.
  if (auto forced = v.get_status.find(name); forced != v.get_status.end())
    return forced->second;
  auto found = v.store.find(key_of(name, *vendor));
  if (found == v.store.end())
    return EFI_NOT_FOUND;
  const auto& variable = found->second;
  if (*size < variable.data.size()) {
    *size = variable.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // A null buffer gets this far only when the claimed size would fit; the usual query with size 0
  // on a non-empty variable is answered above.
  if (!data)
    return EFI_INVALID_PARAMETER;
  std::memcpy(data, variable.data.data(), variable.data.size());
  *size = variable.data.size();
  if (attributes)
    *attributes = variable.attributes;
  return EFI_SUCCESS;
}

efi_status EFIAPI set_variable(const char16_t* name, const efi_guid* vendor, uint32_t attributes, size_t size,
                               const void* data) {
  fake_kernel_variables& v = variables();
  if (!name || !vendor)
    return EFI_INVALID_PARAMETER;
  v.set_calls.push_back({name, attributes, size});
  if (v.set_status != EFI_SUCCESS)
    return v.set_status;
  auto k = key_of(name, *vendor);
  // Either zero means deletion. The erase call returns how many entries went, so deleting an
  // absent variable reports EFI_NOT_FOUND.
  if (attributes == 0 || size == 0) {
    return v.store.erase(k) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  v.store[k] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
  return EFI_SUCCESS;
}

}  // namespace

fake_kernel_variables::fake_kernel_variables(fake_firmware& firmware)
    : firmware_(firmware), previous_(firmware.runtime_services), previous_active_(active_variables) {
  firmware_.runtime_services.GetVariable = get_variable;
  firmware_.runtime_services.SetVariable = set_variable;
  active_variables = this;
}

fake_kernel_variables::~fake_kernel_variables() {
  firmware_.runtime_services.GetVariable = previous_.GetVariable;
  firmware_.runtime_services.SetVariable = previous_.SetVariable;
  active_variables = previous_active_;
}

// Writes straight to the store, so set_calls and set_status play no part.
void fake_kernel_variables::set(const std::u16string& name, const efi_guid& vendor, uint32_t attributes,
                                std::vector<uint8_t> data) {
  store[key_of(name.c_str(), vendor)] = {attributes, std::move(data)};
}

// The result points into store and stays valid until that entry is erased.
const fake_kernel_variables::variable* fake_kernel_variables::get(const std::u16string& name,
                                                                  const efi_guid& vendor) const {
  auto found = store.find(key_of(name.c_str(), vendor));
  return found == store.end() ? nullptr : &found->second;
}
