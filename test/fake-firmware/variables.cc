#include "test/fake-firmware/variables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

fake_variables* active_store = nullptr;

fake_variables& active() {
  if (!active_store) {
    std::fprintf(stderr, "fake firmware: a variable service called with no variable store installed\n");
    std::abort();
  }
  return *active_store;
}

efi_status get_variable(const char16_t* name, const efi_guid* vendor, uint32_t* attributes, size_t* data_size,
                        void* data) {
  if (!name || !vendor || !data_size)
    return EFI_INVALID_PARAMETER;
  fake_variables& store = active();
  if (store.before_get)
    store.before_get(name, data != nullptr);
  auto fail = store.fail_get.find(name);
  if (fail != store.fail_get.end())
    return fail->second;
  const fake_variables::variable* v = store.find(*vendor, name);
  if (!v)
    return EFI_NOT_FOUND;
  size_t size = v->data.size();
  if (*data_size < size) {
    *data_size = size;
    if (attributes)
      *attributes = v->attributes;  // reported with the size since UEFI 2.8
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!data && size > 0)
    return EFI_INVALID_PARAMETER;
  if (size > 0)
    std::memcpy(data, v->data.data(), size);
  *data_size = size;
  if (attributes)
    *attributes = v->attributes;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_get_variable(const char16_t* name, const efi_guid* vendor, uint32_t* attributes,
                                    size_t* data_size, void* data) {
  fake_variables& store = active();
  store.get_calls++;
  efi_status s = get_variable(name, vendor, attributes, data_size, data);
  if (store.after_get && name)
    store.after_get(name);
  return s;
}

efi_status EFIAPI fake_set_variable(const char16_t* name, const efi_guid* vendor, uint32_t attributes, size_t data_size,
                                    const void* data) {
  fake_variables& store = active();
  store.set_calls++;
  if (name && vendor)
    store.sets.push_back({name, attributes, data_size});
  if (!name || !name[0] || !vendor || (data_size > 0 && !data))
    return EFI_INVALID_PARAMETER;
  auto fail = store.fail_set.find(name);
  if (fail != store.fail_set.end())
    return fail->second;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)
    return EFI_UNSUPPORTED;  // signed updates are not modelled

  bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
  uint32_t kept = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  fake_variables::key k = fake_variables::make_key(*vendor, name);
  auto it = store.store.find(k);

  if (!append && (data_size == 0 || kept == 0)) {
    if (it == store.store.end())
      return EFI_NOT_FOUND;
    store.store.erase(it);
    return EFI_SUCCESS;
  }
  if (kept == 0 || (it != store.store.end() && it->second.attributes != kept))
    return EFI_INVALID_PARAMETER;

  const auto* bytes = static_cast<const uint8_t*>(data);
  if (append) {
    if (data_size == 0)
      return EFI_SUCCESS;  // an empty append changes nothing
    auto& v = store.store[k];
    v.attributes = kept;
    v.data.insert(v.data.end(), bytes, bytes + data_size);
    return EFI_SUCCESS;
  }
  store.store[k] = {kept, std::vector<uint8_t>(bytes, bytes + data_size)};
  return EFI_SUCCESS;
}

}  // namespace

fake_variables::key fake_variables::make_key(const efi_guid& vendor, std::u16string_view name) {
  std::array<uint8_t, 16> guid{};
  std::memcpy(guid.data(), &vendor, sizeof(vendor));
  return {guid, std::u16string(name)};
}

void fake_variables::install(fake_firmware& fw) {
  if (active_store != this) {
    previous_ = active_store;
    active_store = this;
  }
  fw.runtime_services.GetVariable = fake_get_variable;
  fw.runtime_services.SetVariable = fake_set_variable;
}

fake_variables::~fake_variables() {
  if (active_store == this)
    active_store = previous_;
}

void fake_variables::put(const efi_guid& vendor, std::u16string_view name, std::vector<uint8_t> data,
                         uint32_t attributes) {
  store[make_key(vendor, name)] = {attributes, std::move(data)};
}

void fake_variables::put_str16(const efi_guid& vendor, std::u16string_view name, std::u16string_view value,
                               uint32_t attributes) {
  std::vector<uint8_t> data((value.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(data.data(), value.data(), value.size() * sizeof(char16_t));
  put(vendor, name, std::move(data), attributes);
}

const fake_variables::variable* fake_variables::find(const efi_guid& vendor, std::u16string_view name) const {
  auto it = store.find(make_key(vendor, name));
  return it == store.end() ? nullptr : &it->second;
}

bool fake_variables::erase(const efi_guid& vendor, std::u16string_view name) {
  return store.erase(make_key(vendor, name)) > 0;
}

void fake_variables::reboot() {
  std::erase_if(store, [](const auto& entry) { return (entry.second.attributes & EFI_VARIABLE_NON_VOLATILE) == 0; });
}
