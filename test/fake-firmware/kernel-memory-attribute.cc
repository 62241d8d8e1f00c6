/*
 * Logs requests to set or clear memory attributes and answers valid ones with a configured status,
 * without tracking the attributes of any page. Both callbacks funnel into record, which finds the
 * fake through the wrapper that holds the protocol. Queries are refused outright and leave no
 * trace in calls.
 */
#include "test/fake-firmware/kernel-memory-attribute.h"

fake_kernel_memory_attribute::fake_kernel_memory_attribute(fake_kernel_handles& handles) {
  wrapper_.fake = this;
  wrapper_.proto.GetMemoryAttributes = get_attributes;
  wrapper_.proto.SetMemoryAttributes = set_attributes;
  wrapper_.proto.ClearMemoryAttributes = clear_attributes;
  handle = handles.add(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &wrapper_.proto);
}

efi_status fake_kernel_memory_attribute::record(efi_memory_attribute_protocol* self, char operation, uint64_t base,
                                                uint64_t length, uint64_t attributes) {
  fake_kernel_memory_attribute* fake = reinterpret_cast<wrapper*>(self)->fake;
  // Logged before the checks, so a rejected request shows up in calls too.
  fake->calls.push_back({operation, base, length, attributes});
  // With 4 KiB pages, base 0x1000 and length 0x1800 fail because the length is not a whole number
  // of pages. An attribute mask of 0 is refused as well, as is one with even a single bit outside
  // the access mask.
  if (base % EFI_PAGE_SIZE != 0 || length % EFI_PAGE_SIZE != 0 || length == 0 ||
      (attributes & ~EFI_MEMORY_ACCESS_MASK) != 0 || attributes == 0)
    return EFI_INVALID_PARAMETER;
  return operation == 's' ? fake->set_status : fake->clear_status;
}

efi_status EFIAPI fake_kernel_memory_attribute::get_attributes(efi_memory_attribute_protocol*, efi_physical_address,
                                                               uint64_t, uint64_t*) {
  FAKE_PROTOCOL_CALL(fake_status);
  return EFI_UNSUPPORTED;
}

efi_status EFIAPI fake_kernel_memory_attribute::set_attributes(efi_memory_attribute_protocol* self,
                                                               efi_physical_address base, uint64_t length,
                                                               uint64_t attributes) {
  FAKE_PROTOCOL_CALL(fake_status);
  return record(self, 's', base, length, attributes);
}

efi_status EFIAPI fake_kernel_memory_attribute::clear_attributes(efi_memory_attribute_protocol* self,
                                                                 efi_physical_address base, uint64_t length,
                                                                 uint64_t attributes) {
  FAKE_PROTOCOL_CALL(fake_status);
  return record(self, 'c', base, length, attributes);
}
