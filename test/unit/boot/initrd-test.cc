/*
 * Exercises the way initrds travel from a boot stub to the kernel: sources fill numbered slots,
 * the filled slots become a part list, a join turns the list into one block, and a registration
 * offers that block through LoadFile2. The fixture replaces several boot services with spies that
 * record or refuse a call and otherwise forward it to the fake firmware. They share their state
 * through one global pointer, which lives as long as the fixture. Two helpers play the kernel's
 * side, locating the device path and loading the data as a reader would. Clean-up follows
 * ownership: registrations, part list, slots and joined pages are each released separately.
 */
#include "src/boot/initrd.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/efi/protocol/loaded-image.h"
#include "src/boot/cpio.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/util.h"
#include "test/fake-firmware/file-system.h"
#include "test/fake-firmware/load-file2.h"
#include "test/fake-firmware/stall.h"
#include "test/fake-firmware/tcg2.h"
#include "test/fake-firmware/variables.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-cpio-builder.h"
#include "test/unit/builders/stub-device-path-builder.h"

namespace {

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<uint8_t> bytes_of(const iovec& v) {
  auto p = static_cast<const uint8_t*>(v.iov_base);
  return {p, p + v.iov_len};
}

// The bytes with zeros up to the next multiple of 4.
std::vector<uint8_t> padded(std::vector<uint8_t> v) {
  // Lengths 3, 5 and 8 become 4, 8 and 8; an empty vector stays empty.
  v.resize((v.size() + 3) / 4 * 4, 0);
  return v;
}

// Neighbouring bytes differ by 7 modulo 256, so the sequence repeats only after 256 bytes and a
// shifted or shortened copy does not compare equal. Seed 3 gives 3, 10, 17 and so on.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// The node that ends a whole device path: type 0x7f, subtype 0xff and a little-endian length of 4,
// which is the header alone.
const std::vector<uint8_t> END_NODE = {0x7f, 0xff, 0x04, 0x00};

// Firmware spies the tests switch on: CopyMem bytes by destination, page allocations asked for
// (and whether low ones are refused), and whether freed memory had been wiped.
struct firmware_spy {
  // The fake's own books of live pages and pool blocks. The free spies consult them to learn
  // whether an address is known and, for the pool, how long the block is.
  fake_memory* memory = nullptr;
  // The real_ pointers hold the fake firmware's functions. The spies call through them without a
  // check, so all of them must be set before a spy is installed.
  void(EFIAPI* real_copy)(void*, const void*, size_t) = nullptr;
  efi_status(EFIAPI* real_allocate_pages)(efi_allocate_type, efi_memory_type, size_t, efi_physical_address*) = nullptr;
  efi_status(EFIAPI* real_free_pages)(efi_physical_address, size_t) = nullptr;
  efi_status(EFIAPI* real_free_pool)(void*) = nullptr;
  efi_status(EFIAPI* real_handle_protocol)(efi_handle, const efi_guid*, void**) = nullptr;
  efi_status(EFIAPI* real_locate_device_path)(const efi_guid*, efi_device_path_protocol**, efi_handle*) = nullptr;

  struct copy {
    uintptr_t destination;
    size_t length;
  };
  std::vector<copy> copies;
  struct page_request {
    efi_allocate_type type;
    efi_memory_type memory_type;
    size_t n_pages;
    // The address found in the caller's variable. It is a limit only for AllocateMaxAddress; for
    // other types it is whatever the variable held, and 0 when the pointer was null.
    efi_physical_address limit;
  };
  // Recording goes on until a test clears the vector, so a test that counts requests per round has
  // to clear it at the start of each.
  std::vector<page_request> page_requests;
  bool refuse_low_pages = false;
  // Page requests still to refuse, as a firmware without that much contiguous memory does; pool
  // allocations go on.
  size_t pages_to_refuse = 0;
  // One element per freed range that the fake knew, in the order of the frees.
  std::vector<bool> freed_pages_wiped;
  struct pool_free {
    size_t size;
    bool wiped;
  };
  std::vector<pool_free> pool_frees;
  // Faults of the lookups registration makes.
  efi_status device_path_protocol_failure = EFI_SUCCESS;
  efi_status locate_device_path_failure = EFI_SUCCESS;
  // Runs at the start of each lookup, before the fault above is considered, so it can change the
  // handles that this same lookup is going to see.
  std::function<void()> before_locate_device_path;
};
// Boot services are plain function pointers without a context argument, so the spies can reach
// their state only through a global. The fixture sets it and clears it, which allows one live
// fixture at a time.
firmware_spy* spy = nullptr;

// A length of 0 counts as all zero.
bool all_zero(const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0)
      return false;
  return true;
}

void EFIAPI spy_copy_mem(void* destination, const void* source, size_t length) {
  // The destination is kept as a number, so it can still be compared with a range after the memory
  // itself is gone.
  spy->copies.push_back({reinterpret_cast<uintptr_t>(destination), length});
  spy->real_copy(destination, source, length);
}

efi_status EFIAPI spy_allocate_pages(efi_allocate_type type, efi_memory_type memory_type, size_t n_pages,
                                     efi_physical_address* memory) {
  // Recorded ahead of every refusal, so the list shows what was asked for and not just what was
  // granted.
  spy->page_requests.push_back({type, memory_type, n_pages, memory ? *memory : 0});
  if (spy->pages_to_refuse > 0) {
    // One refusal is used up per request, whatever its type. A join that tries low pages and then
    // any pages uses two for one failed attempt.
    spy->pages_to_refuse--;
    return EFI_OUT_OF_RESOURCES;
  }
  // Refuses just the requests with an address limit, so a caller that falls back to
  // AllocateAnyPages still gets memory.
  if (spy->refuse_low_pages && type == AllocateMaxAddress)
    return EFI_OUT_OF_RESOURCES;
  // The memory fake maps low (MAP_32BIT, below 2 GiB) only for limits below 0xffffffff; a limit
  // one lower gets the same low memory here.
  if (type == AllocateMaxAddress && memory && *memory == 0xffffffff) {
    // The lowered limit goes into a local variable and is copied back only on success, so a failed
    // request leaves the caller's value alone.
    efi_physical_address low = 0xfffffffe;
    efi_status s = spy->real_allocate_pages(type, memory_type, n_pages, &low);
    if (s == EFI_SUCCESS)
      *memory = low;
    return s;
  }
  return spy->real_allocate_pages(type, memory_type, n_pages, memory);
}

efi_status EFIAPI spy_free_pages(efi_physical_address memory, size_t n_pages) {
  // The bytes have to be examined before the real call gives the memory back. An address the fake
  // does not know is not read at all, merely passed on.
  if (spy->memory->pages.count(memory))
    spy->freed_pages_wiped.push_back(all_zero(reinterpret_cast<void*>(memory), n_pages * EFI_PAGE_SIZE));
  return spy->real_free_pages(memory, n_pages);
}

efi_status EFIAPI spy_free_pool(void* buffer) {
  // Size and contents are taken while the block is still allocated; after the real call neither
  // could be relied on. Unknown pointers, null among them, are forwarded without a record.
  auto it = spy->memory->pool.find(buffer);
  if (it != spy->memory->pool.end())
    spy->pool_frees.push_back({it->second, all_zero(buffer, it->second)});
  return spy->real_free_pool(buffer);
}

efi_status EFIAPI spy_handle_protocol(efi_handle handle, const efi_guid* protocol, void** interface) {
  // Fails nothing but queries for the device path protocol, so the LoadFile2 lookups of the same
  // test go on working. The null check comes first because the comparison dereferences the GUID.
  if (spy->device_path_protocol_failure != EFI_SUCCESS && protocol &&
      efi_guid_equal(*protocol, EFI_DEVICE_PATH_PROTOCOL_GUID))
    return spy->device_path_protocol_failure;
  return spy->real_handle_protocol(handle, protocol, interface);
}

efi_status EFIAPI spy_locate_device_path(const efi_guid* protocol, efi_device_path_protocol** device_path,
                                         efi_handle* device) {
  if (spy->before_locate_device_path)
    spy->before_locate_device_path();
  if (spy->locate_device_path_failure != EFI_SUCCESS)
    return spy->locate_device_path_failure;
  return spy->real_locate_device_path(protocol, device_path, device);
}

class initrd : public stub_test {
 public:
  using stub_test::handles;  // the failure tables arrange it from lambdas
  firmware_spy spies;
  fake_variables variables;
  // Only the address is used, as the handle of a foreign initrd producer; the number stored in it
  // has no meaning.
  int boot_loader_handle = 0;

  initrd() {
    // Lets debug messages through to the fake console, where logged() and count_logged() search
    // for them.
    max_log_level = LOG_DEBUG;
    variables.install(fw);
    spies.memory = &memory;
    // Each real function has to be saved before its spy takes the place in the table. Saved
    // afterwards, the spy would forward to itself without end.
    spies.real_copy = fw.boot_services.CopyMem;
    spies.real_allocate_pages = fw.boot_services.AllocatePages;
    spies.real_free_pages = fw.boot_services.FreePages;
    spies.real_free_pool = fw.boot_services.FreePool;
    spies.real_handle_protocol = fw.boot_services.HandleProtocol;
    spies.real_locate_device_path = fw.boot_services.LocateDevicePath;
    // Must come before the table is changed below, since each spy dereferences the pointer on
    // entry.
    spy = &spies;
    fw.boot_services.CopyMem = spy_copy_mem;
    fw.boot_services.AllocatePages = spy_allocate_pages;
    fw.boot_services.FreePages = spy_free_pages;
    fw.boot_services.FreePool = spy_free_pool;
    fw.boot_services.HandleProtocol = spy_handle_protocol;
    fw.boot_services.LocateDevicePath = spy_locate_device_path;
  }
  ~initrd() override { spy = nullptr; }

  // The main flow's measured flags, for joins whose measurements a test does not look at.
  int parameters_flag = -1, sysext_flag = -1, confext_flag = -1;
  // Passes the fixture's flags, which start at -1. A test that cares about flags calls initrd_join
  // directly with variables of its own.
  efi_status join(initrd_part_list* all, initrd_slot_array slots, initrd_pages_owner* pages, iovec* joined) {
    return initrd_join(all, slots, &parameters_flag, &sysext_flag, &confext_flag, pages, joined);
  }

  bool logged(std::string_view text) const { return console.text().find(text) != std::string::npos; }

  // Goes on searching one character behind each hit, so repeated messages are counted one by one.
  // Tests use it where the number of messages is the point, such as sixteen removals in a row.
  size_t count_logged(std::string_view text) const {
    const std::string all = console.text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
      n++;
    return n;
  }

  // Bytes CopyMem wrote into [start, start + size).
  size_t copied_into(const void* start, size_t size) const {
    auto from = reinterpret_cast<uintptr_t>(start);
    // A copy is judged by where it starts and then counted at full length. Comparing the total
    // with the expected payload therefore also reveals a copy that is too long.
    size_t total = 0;
    for (const auto& c : spies.copies)
      if (c.destination >= from && c.destination < from + size)
        total += c.length;
    return total;
  }

  // The kernel's side: the handle on KIVAR_INITRD_MEDIA and the rest of the path, as its lookup
  // finds them.
  efi_status kernel_locate(efi_handle* out_handle, std::vector<uint8_t>* out_rest = nullptr) {
    std::vector<uint8_t> path = fake_initrd_media_path();
    auto dp = reinterpret_cast<efi_device_path_protocol*>(path.data());
    // The lookup moves dp past the part of the path that matched. What is left runs from dp to the
    // end of path and is copied out, because path dies with this function. After a full match that
    // is just the end node.
    efi_status s = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, out_handle);
    if (s == EFI_SUCCESS && out_rest) {
      auto rest = reinterpret_cast<const uint8_t*>(dp);
      out_rest->assign(rest, static_cast<const uint8_t*>(path.data() + path.size()));
    }
    return s;
  }

  // The kernel's two LoadFile2 calls: the size query, then the read.
  std::vector<uint8_t> kernel_load(efi_handle handle) {
    efi_load_file2_protocol* lf = nullptr;
    EXPECT_EQ(BS->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&lf)), EFI_SUCCESS);
    if (!lf)
      return {};
    std::vector<uint8_t> end = END_NODE;
    auto rest = reinterpret_cast<efi_device_path_protocol*>(end.data());
    size_t size = 0;
    // Without a buffer the call answers EFI_BUFFER_TOO_SMALL and writes the size it needs, and
    // that size then dimensions the buffer for the second call.
    EXPECT_EQ(lf->LoadFile(lf, rest, false, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> out(size);
    EXPECT_EQ(lf->LoadFile(lf, rest, false, &size, out.data()), EFI_SUCCESS);
    // The read must report the same size as the query, so out holds neither padding nor unread
    // bytes.
    EXPECT_EQ(size, out.size());
    return out;
  }
};

// ---- Registration ----

TEST_F(initrd, registration_serves_the_initrd_as_the_kernel_reads_it) {
  std::vector<uint8_t> data = bytes_of("hello initrd");
  efi_handle h = nullptr;
  ASSERT_EQ(initrd_register({data.data(), data.size()}, &h), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  // No earlier registration: one lookup, then the installation.
  EXPECT_EQ(handles.locate_device_path_calls, 1u);
  EXPECT_TRUE(logged("@initrd_register: Installed new initrd of size 12.\r\n"));
  // The path is installed by reference, not as a copy.
  EXPECT_EQ(handles.find(h, EFI_DEVICE_PATH_PROTOCOL_GUID), &KIVAR_INITRD_MEDIA);

  efi_handle found = nullptr;
  std::vector<uint8_t> rest;
  ASSERT_EQ(kernel_locate(&found, &rest), EFI_SUCCESS);
  EXPECT_EQ(found, h);
  // An end node as the rest means the whole path matched, not just a leading part of it.
  EXPECT_EQ(rest, END_NODE);
  // Forgets the copies made up to here, so that the count below covers the load alone. The size
  // query must not copy anything either, or there would be two.
  spies.copies.clear();
  EXPECT_EQ(kernel_load(h), data);
  // Handed over by the one copy into the kernel's buffer.
  ASSERT_EQ(spies.copies.size(), 1u);
  EXPECT_EQ(spies.copies[0].length, data.size());

  initrd_unregister(h);
  EXPECT_EQ(handles.find(h, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(handles.find(h, EFI_LOAD_FILE2_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(kernel_locate(&found), EFI_NOT_FOUND);
}

TEST_F(initrd, load_file_checks_its_arguments_in_order) {
  uint8_t data[5] = {1, 2, 3, 4, 5};
  // The load function receives a pointer to the load_file member and finds the data through the
  // loader around it. A loader built on the stack is therefore enough, without any registration.
  initrd_loader loader{{initrd_load_file}, {data, sizeof(data)}};
  initrd_loader empty{{initrd_load_file}, {nullptr, 0}};
  uint8_t path[4] = {0x7f, 0xff, 0x04, 0x00};
  auto* dp = reinterpret_cast<efi_device_path_protocol*>(path);
  // The rows fix the order of the checks: a null path wins over the boot policy, so both together
  // give EFI_INVALID_PARAMETER and not EFI_UNSUPPORTED. The size becomes 5 on success and when the
  // room is too small; every other answer leaves the caller's 10 in place.
  struct load_case {
    const char* name;
    initrd_loader* loader;
    bool with_path;
    bool with_size;
    bool boot_policy;
    bool with_buffer;
    size_t room;
    efi_status want;
    size_t want_size;
    size_t want_copied;
  } cases[] = {
      {"size query", &loader, true, true, false, false, 0, EFI_BUFFER_TOO_SMALL, 5, 0},
      {"one byte short", &loader, true, true, false, true, 4, EFI_BUFFER_TOO_SMALL, 5, 0},
      {"exact room", &loader, true, true, false, true, 5, EFI_SUCCESS, 5, 5},
      {"twice the room, no padding", &loader, true, true, false, true, 10, EFI_SUCCESS, 5, 5},
      {"boot policy", &loader, true, true, true, true, 10, EFI_UNSUPPORTED, 10, 0},
      {"boot policy without a path", &loader, false, true, true, true, 10, EFI_INVALID_PARAMETER, 10, 0},
      {"no path", &loader, false, true, false, true, 10, EFI_INVALID_PARAMETER, 10, 0},
      {"no size", &loader, true, false, false, true, 10, EFI_INVALID_PARAMETER, 0, 0},
      {"no self", nullptr, true, true, false, true, 10, EFI_INVALID_PARAMETER, 10, 0},
      {"empty initrd", &empty, true, true, false, true, 10, EFI_NOT_FOUND, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler makes stray writes visible: a load of five bytes into ten must leave the last
    // five at 0xee, and a refused load all ten.
    std::vector<uint8_t> buffer(10, 0xee);
    size_t size = c.room;
    efi_status s =
        initrd_load_file(c.loader ? &c.loader->load_file : nullptr, c.with_path ? dp : nullptr, c.boot_policy,
                         c.with_size ? &size : nullptr, c.with_buffer ? buffer.data() : nullptr);
    EXPECT_EQ(s, c.want);
    if (c.with_size)
      EXPECT_EQ(size, c.want_size);
    std::vector<uint8_t> want(10, 0xee);
    std::memcpy(want.data(), data, c.want_copied);
    EXPECT_EQ(buffer, want);
  }
}

TEST_F(initrd, a_new_registration_detaches_earlier_ones_from_the_path) {
  // Plays a boot loader that registered an initrd before the stub started.
  fake_load_file2 boot_loader;
  boot_loader.contents = bytes_of("old");
  boot_loader.install(handles, &boot_loader_handle, fake_initrd_media_path());

  uint8_t first_data[3] = {1, 2, 3};
  efi_handle first = nullptr;
  ASSERT_EQ(initrd_register({first_data, 3}, &first), EFI_SUCCESS);
  EXPECT_EQ(count_logged("@initrd_detach_previous: Successfully unregistered previous KIVAR_INITRD_MEDIA device."), 1u);
  // Only the path went: the boot loader's LoadFile2 is still on its handle, and was never called.
  EXPECT_EQ(handles.find(&boot_loader_handle, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(handles.find(&boot_loader_handle, EFI_LOAD_FILE2_PROTOCOL_GUID), &boot_loader.proto);
  EXPECT_TRUE(boot_loader.calls.empty());
  // One lookup finds the boot loader's handle, and after its path is removed a second finds
  // nothing, which ends the detaching.
  EXPECT_EQ(handles.locate_device_path_calls, 2u);

  // The stub's own earlier registration is detached the same way.
  uint8_t second_data[4] = {4, 5, 6, 7};
  efi_handle second = nullptr;
  ASSERT_EQ(initrd_register({second_data, 4}, &second), EFI_SUCCESS);
  EXPECT_NE(second, first);
  EXPECT_EQ(handles.find(first, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  efi_handle found = nullptr;
  ASSERT_EQ(kernel_locate(&found), EFI_SUCCESS);
  EXPECT_EQ(found, second);
  // The kernel gets the new data through the shared path although the first loader is still
  // installed on its own handle.
  EXPECT_EQ(kernel_load(found), std::vector<uint8_t>(second_data, second_data + 4));

  // A handle whose path was detached still gives its loader back.
  initrd_unregister(first);
  EXPECT_EQ(handles.find(first, EFI_LOAD_FILE2_PROTOCOL_GUID), nullptr);
  initrd_unregister(second);
  EXPECT_EQ(kernel_locate(&found), EFI_NOT_FOUND);
  // A registration keeps one pool block, its loader, and both have been given back by now. That
  // includes the one whose path had been taken away by the second registration.
  EXPECT_EQ(memory.live_pool(), 0u);
}

TEST_F(initrd, a_handle_matching_only_a_prefix_of_the_path_is_neither_read_nor_taken_apart) {
  // A LoadFile2 producer whose path is empty is a prefix of every path.
  fake_load_file2 unrelated;
  unrelated.contents = bytes_of("not an initrd");
  // A lookup can return this handle with most of the path left unmatched. The code under test has
  // to look at that rest, and not just at the status, before it treats the handle as an initrd.
  unrelated.install(handles, &boot_loader_handle, device_path_builder{}.end());

  // An address that is never followed, with a length that fits nothing here. Finding it again
  // afterwards shows that the call did not write the slot.
  const iovec untouched{reinterpret_cast<void*>(uintptr_t{8}), 3};
  iovec previous = untouched;
  acquire_previous_initrd(&previous);
  EXPECT_EQ(previous.iov_base, untouched.iov_base);
  EXPECT_TRUE(logged("@acquire_previous_initrd: No previous initrd registered."));

  uint8_t data[2] = {1, 2};
  efi_handle h = nullptr;
  ASSERT_EQ(initrd_register({data, 2}, &h), EFI_SUCCESS);
  EXPECT_FALSE(logged("Successfully unregistered"));
  EXPECT_NE(handles.find(&boot_loader_handle, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  EXPECT_TRUE(unrelated.calls.empty());
  // With both paths installed the lookup prefers the longer match, so the kernel reaches the new
  // initrd and not the unrelated producer.
  efi_handle found = nullptr;
  ASSERT_EQ(kernel_locate(&found), EFI_SUCCESS);
  EXPECT_EQ(found, h);
  initrd_unregister(h);
}

TEST_F(initrd, registration_failures_leave_nothing_installed_or_allocated) {
  fake_load_file2 boot_loader;
  boot_loader.contents = bytes_of("old");
  struct failure_case {
    const char* name;
    bool boot_loader_registered;
    // Sets exactly one fault on the fixture. The lambdas capture nothing, so they convert to a
    // plain function pointer and receive the fixture as their argument.
    void (*arrange)(initrd*);
    efi_status want;
    const char* message;
  } cases[] = {
      {"lookup fails", false, [](initrd* t) { t->spies.locate_device_path_failure = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "@initrd_detach_previous: Failed to locate KIVAR_INITRD_MEDIA device: Device error"},
      {"old device path unreadable", true, [](initrd* t) { t->spies.device_path_protocol_failure = EFI_ACCESS_DENIED; },
       EFI_ACCESS_DENIED,
       "@initrd_detach_previous: Failed to acquire DevicePath protocol on KIVAR_INITRD_MEDIA device: Access denied"},
      {"old device path held", true, [](initrd* t) { t->handles.refuse_uninstall_of = EFI_DEVICE_PATH_PROTOCOL_GUID; },
       EFI_ACCESS_DENIED,
       "@initrd_detach_previous: Unable to release DevicePath protocol from old handle: Access denied"},
      {"installation refused", false, [](initrd* t) { t->handles.install_multiple_failure = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES, "@initrd_register: Failed to install new initrd device: Out of resources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the handles of the previous row, so a boot loader installed there cannot be found by
    // this one.
    handles.entries.clear();
    if (c.boot_loader_registered)
      boot_loader.install(handles, &boot_loader_handle, fake_initrd_media_path());
    // Taken after the optional boot loader is in place. An equal count at the end means that
    // nothing new stayed behind and that the old registration kept its entries.
    const auto before = handles.entries.size();
    console.calls.clear();
    c.arrange(this);

    uint8_t data[4] = {1, 2, 3, 4};
    efi_handle h = nullptr;
    EXPECT_EQ(initrd_register({data, 4}, &h), c.want);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(logged(c.message)) << console.text();
    EXPECT_FALSE(logged("Installed new initrd"));
    EXPECT_EQ(handles.entries.size(), before);
    EXPECT_EQ(memory.live_pool(), 0u);

    // The faults belong to the fixture and outlast a row, so each one is taken back here;
    // otherwise the next row would fail for this row's reason.
    spies.locate_device_path_failure = EFI_SUCCESS;
    spies.device_path_protocol_failure = EFI_SUCCESS;
    handles.refuse_uninstall_of.reset();
    handles.install_multiple_failure = EFI_SUCCESS;
  }
}

TEST_F(initrd, detaching_gives_up_after_sixteen_removals) {
  fake_load_file2 boot_loader;
  boot_loader.install(handles, &boot_loader_handle, fake_initrd_media_path());
  // A firmware that offers the path again after every removal.
  spies.before_locate_device_path = [this] {
    if (!handles.find(&boot_loader_handle, EFI_DEVICE_PATH_PROTOCOL_GUID))
      handles.add_device_path(&boot_loader_handle, fake_initrd_media_path());
  };
  uint8_t data[4] = {1, 2, 3, 4};
  efi_handle h = nullptr;
  // Every single removal succeeds here, so without a limit the loop would not end. Reaching the
  // limit counts as a device error, and the output handle stays null.
  EXPECT_EQ(initrd_register({data, 4}, &h), EFI_DEVICE_ERROR);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(count_logged("Successfully unregistered previous KIVAR_INITRD_MEDIA device."), 16u);
  EXPECT_TRUE(
      logged("@initrd_detach_previous: Unable to free KIVAR_INITRD_MEDIA device path after 16 attempts, "
             "giving up."));
  // No seventeenth lookup, and nothing of ours installed.
  EXPECT_EQ(handles.locate_device_path_calls, 16u);
  EXPECT_EQ(handles.install_multiple_calls, 0u);
}

TEST_F(initrd, unregistering_keeps_a_loader_the_firmware_still_hands_out) {
  // A null handle is a plain no-op: no firmware call and no message. A caller can therefore
  // unregister without knowing whether it ever registered.
  initrd_unregister(nullptr);
  EXPECT_EQ(handles.uninstall_multiple_calls, 0u);
  EXPECT_EQ(console.text(), "");

  // This handle carries no LoadFile2 protocol, which is reported and otherwise ignored.
  initrd_unregister(&boot_loader_handle);
  EXPECT_TRUE(logged("@initrd_unregister: Failed to acquire LoadFile2 protocol on our own initrd handle: Unsupported"));

  uint8_t data[4] = {1, 2, 3, 4};
  efi_handle h = nullptr;
  ASSERT_EQ(initrd_register({data, 4}, &h), EFI_SUCCESS);
  handles.refuse_uninstall_of = EFI_LOAD_FILE2_PROTOCOL_GUID;
  initrd_unregister(h);
  EXPECT_TRUE(
      logged("@initrd_unregister: Failed to uninstall LoadFile2 protocol from our own initrd handle: Access denied"));
  // The path went first; the loader stays allocated while the firmware holds it.
  EXPECT_EQ(handles.find(h, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  EXPECT_NE(handles.find(h, EFI_LOAD_FILE2_PROTOCOL_GUID), nullptr);
  // Freeing the loader now would leave the firmware with a pointer into released memory.
  EXPECT_EQ(memory.live_pool(), 1u);

  // Once the firmware lets go, a second call on the same handle finishes the work, even though the
  // path was already removed by the first.
  handles.refuse_uninstall_of.reset();
  initrd_unregister(h);
  EXPECT_EQ(handles.find(h, EFI_LOAD_FILE2_PROTOCOL_GUID), nullptr);
}

// ---- The previous initrd ----

TEST_F(initrd, previous_initrd_is_read_through_its_load_file2_or_left_out) {
  const std::vector<uint8_t> thousand = pattern(1000, 3);
  // Two messages separate the outcomes. No initrd, a probe that succeeds or reports size 0, and
  // EFI_NOT_FOUND from either call count as none registered; other errors and impossible sizes
  // count as a failed read. Neither kind stops the boot or touches the slot.
  struct previous_case {
    const char* name;
    bool registered;
    void (*arrange)(fake_load_file2*, fake_memory*);
    std::vector<uint8_t> want;  // empty: the slot stays as it was
    const char* message;
    // 0 when no producer is found, 1 when the size probe already settles the matter, 2 when the
    // contents are read as well.
    size_t want_calls;
  } cases[] = {
      {"nothing registered", false, [](fake_load_file2*, fake_memory*) {}, {}, "No previous initrd registered.", 0},
      {"1000 bytes", true, [](fake_load_file2*, fake_memory*) {}, thousand,
       "@acquire_previous_initrd: Successfully loaded previously registered initrd (1000 bytes).", 2},
      {"size probe answers success",
       true,
       [](fake_load_file2* f, fake_memory*) { f->probe_status = EFI_SUCCESS; },
       {},
       "No previous initrd registered.",
       1},
      {"size 0",
       true,
       [](fake_load_file2* f, fake_memory*) { f->reported_size = 0; },
       {},
       "No previous initrd registered.",
       1},
      {"probe not found",
       true,
       [](fake_load_file2* f, fake_memory*) { f->probe_status = EFI_NOT_FOUND; },
       {},
       "No previous initrd registered.",
       1},
      {"probe fails",
       true,
       [](fake_load_file2* f, fake_memory*) { f->probe_status = EFI_DEVICE_ERROR; },
       {},
       "Failed to read previously registered initrd, ignoring.",
       1},
      // A bogus size the pool refuses: no halt, no read.
      {"size the pool refuses",
       true,
       [](fake_load_file2* f, fake_memory* m) {
         // The producer reports 2^50 bytes and the fake pool refuses one allocation, so the single
         // expected call is the probe and the read is never tried.
         f->reported_size = size_t{1} << 50;
         m->fail_after(0, 1);
       },
       {},
       "Failed to read previously registered initrd, ignoring.",
       1},
      {"read fails",
       true,
       [](fake_load_file2* f, fake_memory*) { f->read_status = EFI_DEVICE_ERROR; },
       {},
       "Failed to read previously registered initrd, ignoring.",
       2},
      {"read not found",
       true,
       [](fake_load_file2* f, fake_memory*) { f->read_status = EFI_NOT_FOUND; },
       {},
       "No previous initrd registered.",
       2},
      {"read claims more than the room",
       true,
       [](fake_load_file2* f, fake_memory*) { f->delivered_size = 1001; },
       {},
       "Failed to read previously registered initrd, ignoring.",
       2},
      {"read delivers nothing",
       true,
       [](fake_load_file2* f, fake_memory*) { f->delivered_size = 0; },
       {},
       "Failed to read previously registered initrd, ignoring.",
       2},
      {"shorter read", true, [](fake_load_file2* f, fake_memory*) { f->delivered_size = 600; },
       std::vector<uint8_t>(thousand.begin(), thousand.begin() + 600),
       "Successfully loaded previously registered initrd (600 bytes).", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handles.entries.clear();
    console.calls.clear();
    fake_load_file2 boot_loader;
    boot_loader.contents = thousand;
    if (c.registered)
      boot_loader.install(handles, &boot_loader_handle, fake_initrd_media_path());
    c.arrange(&boot_loader, &memory);

    const iovec untouched{reinterpret_cast<void*>(uintptr_t{8}), 3};
    iovec slot = untouched;
    acquire_previous_initrd(&slot);
    // Ends the refusal before the checks, so that it cannot hit an allocation of a later row.
    memory.stop_failing();
    EXPECT_TRUE(logged(c.message)) << console.text();
    ASSERT_EQ(boot_loader.calls.size(), c.want_calls);
    if (c.want.empty()) {
      EXPECT_EQ(slot.iov_base, untouched.iov_base);
      EXPECT_EQ(slot.iov_len, untouched.iov_len);
    } else {
      EXPECT_EQ(bytes_of(slot), c.want);
      // The slot owns a pool buffer which the caller has to free. With that done, the pool has to
      // be empty after every row, including those that fail between allocation and read.
      xfree(slot.iov_base);
    }
    EXPECT_EQ(memory.live_pool(), 0u);
    // Both calls ask for the file by the rest of the path, never with the boot policy.
    for (const auto& call : boot_loader.calls) {
      EXPECT_EQ(call.file_path, END_NODE);
      EXPECT_FALSE(call.boot_policy);
    }
    if (c.want_calls > 0) {
      EXPECT_FALSE(boot_loader.calls[0].with_buffer);
      // The probe offers no room and no buffer; the read then offers exactly the size the probe
      // reported.
      EXPECT_EQ(boot_loader.calls[0].buffer_size, 0u);
    }
    if (c.want_calls > 1) {
      EXPECT_TRUE(boot_loader.calls[1].with_buffer);
      EXPECT_EQ(boot_loader.calls[1].buffer_size, 1000u);
    }
  }
}

// ---- Slots, the join and the hand-over ----

// An image buffer whose located sections a test fills.
struct fake_image {
  std::vector<uint8_t> bytes;
  located_section sections[UKI_SECTION_COUNT] = {};
  efi_loaded_image_protocol loaded_image{};

  fake_image() {
    // Growing beyond the reserved 65536 bytes would move the buffer and leave ImageBase pointing
    // at the old place.
    bytes.reserve(1 << 16);  // sections are added without moving the ones already placed
    loaded_image.ImageBase = bytes.data();
  }
  void add(uki_section which, std::string_view contents) {
    // Odd offsets: nothing may assume an aligned section.
    const size_t offset = bytes.size() + 1;
    // Leaves a gap of one byte before the contents: "uuu" lands at 1 to 3 and "iiiii" after it at
    // 5 to 9.
    bytes.resize(offset);
    bytes.insert(bytes.end(), contents.begin(), contents.end());
    // Stops the test when the reserve was too small and the buffer moved, before stale addresses
    // are used.
    ASSERT_EQ(static_cast<void*>(bytes.data()), loaded_image.ImageBase);
    sections[which] = {contents.size(), offset, contents.size(), offset};
  }
};

// Builds the expected archive with a separate builder: the .extra directory, one file in it and a
// trailer. Each archive is complete in itself, so any number of them can follow one another in a
// join.
std::vector<uint8_t> extra_archive(std::string_view name, uint32_t mode, std::string_view data) {
  return cpio_builder{}.directory(".extra", 0555).file(".extra/" + std::string(name), mode, data).trailer().vector();
}

TEST_F(initrd, every_slot_joins_in_slot_order_and_reaches_the_kernel_unchanged) {
  fake_image image;
  image.add(UKI_SECTION_UCODE, "uuu");
  image.add(UKI_SECTION_INITRD, "iiiii");
  image.add(UKI_SECTION_OSREL, "ID=corvane\n");
  image.add(UKI_SECTION_PCRSIG, "{\"sig\":1}");
  image.add(UKI_SECTION_PCRPKEY, "-----KEY-----\n");
  image.add(UKI_SECTION_PROFILE, "ID=one\n");
  fake_load_file2 boot_loader;
  boot_loader.contents = pattern(1000, 9);
  boot_loader.install(handles, &boot_loader_handle, fake_initrd_media_path());
  uint8_t secret[32] = {};

  iovec slots[INITRD_SLOT_COUNT] = {};
  // The sources run in a different order from the slots: the microcode is placed last and yet
  // comes first in the join. Position follows from the slot index alone.
  acquire_previous_initrd(&slots[INITRD_SLOT_PREVIOUS]);
  generate_embedded_initrds(&image.loaded_image, image.sections, slots);
  generate_boot_secret_initrd(secret, slots);
  // All zero: no secret was derived, and none is packed.
  EXPECT_EQ(slots[INITRD_SLOT_BOOT_SECRET].iov_base, nullptr);
  // Any nonzero content makes the secret count as derived; these are the values 0x80 to 0x9f, all
  // different.
  for (size_t i = 0; i < sizeof(secret); i++)
    secret[i] = static_cast<uint8_t>(0x80 + i);
  generate_boot_secret_initrd(secret, slots);
  lookup_embedded_initrds(&image.loaded_image, image.sections, slots);
  // Sections are used in place.
  EXPECT_EQ(slots[INITRD_SLOT_UCODE].iov_base, image.bytes.data() + image.sections[UKI_SECTION_UCODE].memory_offset);
  EXPECT_EQ(slots[INITRD_SLOT_BASE].iov_base, image.bytes.data() + image.sections[UKI_SECTION_INITRD].memory_offset);

  initrd_part_list all{};
  initrd_collect_slots(slots, &all);
  // Three parts are taken as they are, the microcode, the previous initrd and the base; the other
  // five are archives generated for the four texts and the secret.
  ASSERT_EQ(all.count, 8u);

  std::vector<uint8_t> want;
  const std::vector<std::vector<uint8_t>> parts = {
      bytes_of("uuu"),
      boot_loader.contents,
      bytes_of("iiiii"),
      extra_archive("tpm2-pcr-signature.json", 0444, "{\"sig\":1}"),
      extra_archive("tpm2-pcr-public-key.pem", 0444, "-----KEY-----\n"),
      extra_archive("os-release", 0444, "ID=corvane\n"),
      extra_archive("profile", 0444, "ID=one\n"),
      extra_archive("boot-secret", 0400, std::string_view(reinterpret_cast<const char*>(secret), sizeof(secret))),
  };
  size_t payload = 0;
  for (const auto& p : parts) {
    auto q = padded(p);
    want.insert(want.end(), q.begin(), q.end());
    // Counts the bytes before padding, since the join writes the padding zeros without CopyMem.
    payload += p.size();
  }
  // Reading the previous initrd and packing the archives may have copied as well; from here on
  // only the join is counted.
  spies.copies.clear();
  initrd_pages_owner pages;
  iovec joined{};
  ASSERT_EQ(join(&all, slots, &pages, &joined), EFI_SUCCESS);
  EXPECT_EQ(bytes_of(joined), want);
  // Every payload byte was copied exactly once, into the joined pages.
  EXPECT_EQ(copied_into(joined.iov_base, joined.iov_len), payload);
  size_t total_copied = 0;
  for (const auto& c : spies.copies)
    total_copied += c.length;
  // The total over all destinations equals the total into the joined pages, so the join used no
  // intermediate buffer.
  EXPECT_EQ(total_copied, payload);

  efi_handle h = nullptr;
  ASSERT_EQ(initrd_register(joined, &h), EFI_SUCCESS);
  efi_handle found = nullptr;
  ASSERT_EQ(kernel_locate(&found), EFI_SUCCESS);
  EXPECT_EQ(found, h);
  EXPECT_EQ(kernel_load(h), want);
  // The registration goes first: a loader holds an address and a length, not the bytes, and must
  // not outlive the pages it points to.
  initrd_unregister(h);
  initrd_part_list_free(&all);
  pages.reset();
  // One range was freed, and it had been zeroed before that. The joined block contains the boot
  // secret, so its pages must not go back with their contents.
  EXPECT_EQ(spies.freed_pages_wiped, std::vector<bool>{true});
}

TEST_F(initrd, parts_of_three_and_five_bytes_join_into_twelve_below_4_gib) {
  memory.page_fill = 0xa5;  // padding must be written, not found
  uint8_t ucode[3] = {'u', 'u', 'u'};
  uint8_t base[5] = {'i', 'i', 'i', 'i', 'i'};
  const iovec parts[] = {{ucode, 3}, {base, 5}};

  // The second round takes the fallback, in which the firmware has no room below 4 GiB and the
  // join accepts pages at any address.
  for (bool low_refused : {false, true}) {
    SCOPED_TRACE(low_refused ? "low memory refused" : "low memory");
    spies.refuse_low_pages = low_refused;
    spies.page_requests.clear();
    spies.copies.clear();
    page_range pages{};
    size_t size = 0;
    ASSERT_EQ(combine_initrds(parts, 2, &pages, &size), EFI_SUCCESS);
    // 3 is rounded up to 4 and 5 to 8, which makes 12 bytes and fits one page.
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(pages.n_pages, 1u);
    const std::vector<uint8_t> got(reinterpret_cast<uint8_t*>(pages.addr), reinterpret_cast<uint8_t*>(pages.addr) + 12);
    EXPECT_EQ(got, bytes_of(std::string_view("uuu\0iiiii\0\0\0", 12)));
    // Only the 3 + 5 payload bytes go through CopyMem; the four padding bytes are set in another
    // way.
    EXPECT_EQ(copied_into(reinterpret_cast<void*>(pages.addr), 12), 8u);

    ASSERT_GE(spies.page_requests.size(), 1u);
    EXPECT_EQ(spies.page_requests[0].type, AllocateMaxAddress);
    EXPECT_EQ(spies.page_requests[0].memory_type, EfiLoaderData);
    // This is the limit the join itself asked for, because the spy records the request before it
    // lowers the limit for the fake.
    EXPECT_EQ(spies.page_requests[0].limit, 0xffffffffu);
    if (low_refused) {
      ASSERT_EQ(spies.page_requests.size(), 2u);
      EXPECT_EQ(spies.page_requests[1].type, AllocateAnyPages);
      EXPECT_EQ(spies.page_requests[1].memory_type, EfiLoaderData);
    } else {
      EXPECT_EQ(spies.page_requests.size(), 1u);
      EXPECT_LE(pages.addr + size - 1, 0xffffffffu);
    }
    // combine_initrds returns a bare range, so the owner adopts it here and frees the pages at the
    // end of each round.
    initrd_pages_owner owner{pages.addr, {pages.n_pages, size}};
  }
}

TEST_F(initrd, no_part_or_one_part_is_handed_over_in_place) {
  iovec slots[INITRD_SLOT_COUNT] = {};
  initrd_part_list all{};
  initrd_pages_owner pages;
  // Filled in advance, so the null and 0 expected below can come only from the join writing an
  // empty result.
  iovec joined{reinterpret_cast<void*>(uintptr_t{8}), 3};
  ASSERT_EQ(join(&all, slots, &pages, &joined), EFI_SUCCESS);
  EXPECT_EQ(joined.iov_base, nullptr);
  EXPECT_EQ(joined.iov_len, 0u);

  // One owned slot: the kernel gets that buffer itself, and it stays alive for the kernel.
  void* previous = xmalloc(7);
  std::memcpy(previous, "abcdefg", 7);
  slots[INITRD_SLOT_PREVIOUS] = {previous, 7};
  initrd_collect_slots(slots, &all);
  ASSERT_EQ(join(&all, slots, &pages, &joined), EFI_SUCCESS);
  EXPECT_EQ(joined.iov_base, previous);
  EXPECT_EQ(joined.iov_len, 7u);  // unpadded
  // Nothing was copied, so the slot still owns the very bytes the kernel is going to read. Freeing
  // it as part of the join would pull the initrd away.
  EXPECT_EQ(slots[INITRD_SLOT_PREVIOUS].iov_base, previous);
  EXPECT_EQ(pages.get(), 0u);
  EXPECT_TRUE(spies.copies.empty());
  // With a single part there is nothing to put together, so no pages are requested and the pages
  // owner stays empty.
  EXPECT_TRUE(spies.page_requests.empty());

  initrd_part_list_free(&all);
  initrd_slots_free(slots);
  ASSERT_EQ(spies.pool_frees.size(), 2u);  // the list, then the wiped slot
  EXPECT_TRUE(spies.pool_frees[1].wiped);
}

TEST_F(initrd, a_join_frees_the_owned_slots_wiped_and_keeps_the_image_slots) {
  uint8_t ucode[4] = {1, 2, 3, 4};
  uint8_t base[2] = {5, 6};
  iovec slots[INITRD_SLOT_COUNT] = {};
  slots[INITRD_SLOT_UCODE] = {ucode, 4};
  slots[INITRD_SLOT_BASE] = {base, 2};
  // Buffers from the pool belong to their slots, whereas the microcode and base slots point at
  // memory that was never allocated for them and must not be freed.
  for (initrd_slot owned : {INITRD_SLOT_PREVIOUS, INITRD_SLOT_CREDENTIALS, INITRD_SLOT_BOOT_SECRET}) {
    void* p = xmalloc(5);
    std::memset(p, 0x5a, 5);
    slots[owned] = {p, 5};
  }
  initrd_part_list all{};
  initrd_collect_slots(slots, &all);
  EXPECT_EQ(all.count, 5u);
  initrd_pages_owner pages;
  iovec joined{};
  ASSERT_EQ(join(&all, slots, &pages, &joined), EFI_SUCCESS);
  // In slot order: 4 for the microcode, 8 for the previous initrd, 2 rounded up to 4 for the base,
  // then 8 each for the credentials and the secret, 32 in all.
  EXPECT_EQ(joined.iov_len, 4u + 8 + 4 + 8 + 8);

  EXPECT_EQ(slots[INITRD_SLOT_UCODE].iov_base, ucode);
  EXPECT_EQ(slots[INITRD_SLOT_BASE].iov_base, base);
  for (size_t i = 0; i < INITRD_SLOT_COUNT; i++)
    if (i != INITRD_SLOT_UCODE && i != INITRD_SLOT_BASE)
      EXPECT_EQ(slots[i].iov_base, nullptr) << i;
  // Checked before the part list is freed, so the records are those of the three slot buffers
  // alone.
  ASSERT_EQ(spies.pool_frees.size(), 3u);
  for (const auto& f : spies.pool_frees)
    EXPECT_TRUE(f.wiped);
  initrd_part_list_free(&all);
}

TEST_F(initrd, padded_sizes_that_overflow_are_out_of_resources_with_nothing_done) {
  uint8_t byte = 0;
  // The first two rows overflow while rounding, as adding 3 already wraps. In the third SIZE_MAX -
  // 3 is a multiple of 4 and rounds to itself, and only adding the next 4 wraps the sum to 0.
  struct overflow_case {
    const char* name;
    std::vector<size_t> lengths;
  } cases[] = {
      {"rounding of one part", {SIZE_MAX - 1, 1}},
      {"rounding of the last part", {4, SIZE_MAX}},
      {"sum of rounded parts", {SIZE_MAX - 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    initrd_part_list all{};
    // All parts point at the same single byte. Their lengths are false, so the join has to find
    // the overflow before it reads any part.
    for (size_t length : c.lengths)
      initrd_part_list_append(&all, {&byte, length});
    iovec slots[INITRD_SLOT_COUNT] = {};
    void* owned = xmalloc(1);
    // Put into a slot but not into the part list, to show that a failed join does not free the
    // slots.
    slots[INITRD_SLOT_PREVIOUS] = {owned, 1};
    initrd_pages_owner pages;
    const iovec untouched{reinterpret_cast<void*>(uintptr_t{8}), 3};
    iovec joined = untouched;
    EXPECT_EQ(join(&all, slots, &pages, &joined), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(joined.iov_base, untouched.iov_base);
    EXPECT_EQ(pages.get(), 0u);
    // The slots stay for the main flow's clean-up.
    EXPECT_EQ(slots[INITRD_SLOT_PREVIOUS].iov_base, owned);
    initrd_slots_free(slots);
    initrd_part_list_free(&all);
  }
  EXPECT_TRUE(spies.page_requests.empty());
  EXPECT_TRUE(spies.copies.empty());
  EXPECT_EQ(console.text(), "");
}

TEST_F(initrd, join_without_parts_array_is_an_assertion) {
  page_range pages{};
  size_t size = 0;
  // The assertion ends the process, so the call runs in a child whose exit code and output are
  // checked. The message is matched as a regular expression, hence the escaped bars. By its
  // condition a null array is acceptable only together with a count of 0.
  EXPECT_EXIT(combine_initrds(nullptr, 2, &pages, &size), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'initrds \\|\\| n_initrds == 0' failed");
}

TEST_F(initrd, slots_are_collected_in_slot_order_and_only_when_they_hold_bytes) {
  uint8_t bytes[INITRD_SLOT_COUNT] = {};
  iovec slots[INITRD_SLOT_COUNT] = {};
  // Filled from the last slot to the first: collection order is slot order, not fill order.
  for (size_t i = INITRD_SLOT_COUNT; i-- > 0;)
    slots[i] = {&bytes[i], i % 3 == 0 ? size_t{0} : i};
  // Besides the slots with an address but length 0, this one has neither. It is slot 5, the one
  // index in the expected list's range that is absent without being a multiple of three.
  slots[INITRD_SLOT_SYSEXT] = {nullptr, 0};
  initrd_part_list all{};
  initrd_collect_slots(slots, &all);
  std::vector<size_t> got;
  // Each slot points at the byte with its own index, so subtracting the array's start turns a
  // collected address back into a slot number.
  for (size_t i = 0; i < all.count; i++)
    got.push_back(static_cast<size_t>(static_cast<uint8_t*>(all.parts.get()[i].iov_base) - bytes));
  EXPECT_EQ(got, (std::vector<size_t>{1, 2, 4, 7, 8, 10, 11, 13}));
  initrd_part_list_free(&all);
  // Freeing also resets the list to its empty state, so a second free or a new collection finds no
  // stale pointer.
  EXPECT_EQ(all.count, 0u);
  EXPECT_EQ(all.parts.get(), nullptr);
}

// ---- Sidecars, measured flags and the PCR variables ----

class initrd_sidecars : public initrd {
 public:
  fake_file_system fs;
  int device = 0;
  // The sidecar directory belonging to the image is this path with ".extra.d" added; the global
  // ones lie under \loader on the same device.
  std::vector<uint8_t> image_path = device_path_builder{}.file(u"\\EFI\\corvane\\uki.efi").end();
  efi_loaded_image_protocol loaded_image{};

  initrd_sidecars() {
    fs.install(handles, &device);
    loaded_image.DeviceHandle = &device;
    // Points into image_path, which therefore has to stay unchanged as long as the loaded image is
    // in use.
    loaded_image.FilePath = const_cast<efi_device_path_protocol*>(as_device_path(image_path));
  }
  // Checks after every test of this fixture that no file or directory handle was left open, also
  // on paths that skip or drop an archive.
  ~initrd_sidecars() override { EXPECT_EQ(fs.live_handles(), 0u); }

  // One file for each slot from 3 to 8. Files beside the image fill 3, 5 and 7, global ones 4, 6
  // and 8. The names ending in ".confext.raw" also end in ".raw", so they must be recognised as
  // configuration extensions and kept out of the system extension slots.
  void add_all_sidecars() {
    fs.add_file(u"\\EFI\\corvane\\uki.efi.extra.d\\a.cred", "cred");
    fs.add_file(u"\\loader\\credentials\\g.cred", "global cred");
    fs.add_file(u"\\EFI\\corvane\\uki.efi.extra.d\\s.raw", "sysext");
    fs.add_file(u"\\loader\\extensions\\gs.raw", "global sysext");
    fs.add_file(u"\\EFI\\corvane\\uki.efi.extra.d\\c.confext.raw", "confext");
    fs.add_file(u"\\loader\\extensions\\gc.confext.raw", "global confext");
  }
};

// The archives in slots 3 to 8, copied before a join frees them.
std::vector<std::vector<uint8_t>> sidecar_bytes(const iovec* slots) {
  // Indexed by slot number, so archives[6] is the archive of slot 6; slots outside the range or
  // without an archive stay empty.
  std::vector<std::vector<uint8_t>> out(INITRD_SLOT_COUNT);
  for (size_t i = INITRD_SLOT_CREDENTIALS; i <= INITRD_SLOT_GLOBAL_CONFEXT; i++)
    if (iovec_is_set(slots[i]))
      out[i] = bytes_of(slots[i]);
  return out;
}

// The join of the given slots' bytes, in slot order, each padded.
std::vector<uint8_t> joined_bytes(const std::vector<std::vector<uint8_t>>& bytes, const std::vector<size_t>& slots) {
  // The order comes from the given list, so the caller has to name the slots in ascending order to
  // match a join.
  std::vector<uint8_t> out;
  for (size_t i : slots) {
    auto p = padded(bytes[i]);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The data of every recorded event.
std::vector<std::vector<uint8_t>> event_data(const fake_tcg2& tcg) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& e : tcg.log.events)
    out.push_back(e.data);
  return out;
}

TEST_F(initrd_sidecars, sidecar_archives_fill_slots_three_to_eight_and_the_join_measures_them) {
  struct sidecar_case {
    const char* name;
    bool tpm;
    void (*arrange)(initrd_sidecars*, fake_tcg2*);
    std::vector<size_t> filled;    // slots holding an archive after packing
    std::vector<size_t> measured;  // slots whose archive is in the event log, in order
    std::vector<size_t> handed;    // slots whose archive the kernel gets
    // parameters belongs to slots 3 and 4, sysext to 5 and 6, confext to 7 and 8. A flag can end
    // at 0 although one archive of its group was measured: without global extensions slot 5 is in
    // the event log and sysext is still 0.
    int parameters, sysext, confext;
  } cases[] = {
      {"every group found and measured",
       true,
       [](initrd_sidecars* t, fake_tcg2*) { t->add_all_sidecars(); },
       {3, 4, 5, 6, 7, 8},
       {3, 4, 5, 6, 7, 8},
       {3, 4, 5, 6, 7, 8},
       1,
       1,
       1},
      // An empty directory measures nothing, so its group promises nothing.
      {"no global extensions",
       true,
       [](initrd_sidecars* t, fake_tcg2*) {
         t->add_all_sidecars();
         // Removes the whole global directory and then puts back only the credentials, which
         // leaves both global extension slots without an archive.
         t->fs.root.children.remove_if([](const fake_fs_node& n) { return n.name == u"loader"; });
         t->fs.add_file(u"\\loader\\credentials\\g.cred", "global cred");
       },
       {3, 4, 5, 7},
       {3, 4, 5, 7},
       {3, 4, 5, 7},
       1,
       0,
       0},
      {"no TPM",
       false,
       [](initrd_sidecars* t, fake_tcg2*) { t->add_all_sidecars(); },
       {3, 4, 5, 6, 7, 8},
       {},
       {3, 4, 5, 6, 7, 8},
       0,
       0,
       0},
      // An archive whose measurement fails is not handed over, and its flag is left alone.
      {"first measurement fails",
       true,
       [](initrd_sidecars* t, fake_tcg2* tcg) {
         t->add_all_sidecars();
         // The archives are measured in slot order, so failing the first extension hits slot 3 and
         // the other five go through.
         tcg->log.fail_extend(EFI_DEVICE_ERROR, 0, 1);
       },
       {3, 4, 5, 6, 7, 8},
       {4, 5, 6, 7, 8},
       {4, 5, 6, 7, 8},
       1,
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the TPM of the previous row too, whose object has already been destroyed. The file
    // system was registered in the same table and has to be installed again.
    handles.entries.clear();
    fs.install(handles, &device);
    fs.root.children.clear();
    fake_tcg2 tcg;
    if (c.tpm)
      tcg.install(handles);
    c.arrange(this, &tcg);

    iovec slots[INITRD_SLOT_COUNT] = {};
    // Starting from -1 shows which flags were really written: no row expects that value at the
    // end.
    int parameters = -1, sysext = -1, confext = -1;
    generate_sidecar_initrds(&loaded_image, slots, &parameters, &sysext, &confext);
    std::vector<size_t> filled;
    for (size_t i = 0; i < INITRD_SLOT_COUNT; i++)
      if (iovec_is_set(slots[i]))
        filled.push_back(i);
    EXPECT_EQ(filled, c.filled);
    // Nothing is measured before the join knows what the kernel gets.
    EXPECT_EQ(tcg.log.extend_calls, 0u);
    if (iovec_is_set(slots[INITRD_SLOT_SYSEXT]))
      EXPECT_EQ(bytes_of(slots[INITRD_SLOT_SYSEXT]), cpio_builder{}
                                                         .extra_prefix(".extra/sysext", 0555)
                                                         .file(".extra/sysext/s.raw", 0444, "sysext")
                                                         .trailer()
                                                         .vector());
    const auto archives = sidecar_bytes(slots);

    initrd_part_list all{};
    initrd_collect_slots(slots, &all);
    initrd_pages_owner pages;
    iovec joined{};
    ASSERT_EQ(initrd_join(&all, slots, &parameters, &sysext, &confext, &pages, &joined), EFI_SUCCESS);
    EXPECT_EQ(bytes_of(joined), joined_bytes(archives, c.handed));
    std::vector<std::vector<uint8_t>> want_events;
    // The logged data must be the archive exactly as it was packed, byte for byte, and nothing may
    // be measured besides.
    for (size_t i : c.measured)
      want_events.push_back(archives[i]);
    EXPECT_EQ(event_data(tcg), want_events);
    EXPECT_EQ(parameters, c.parameters);
    EXPECT_EQ(sysext, c.sysext);
    EXPECT_EQ(confext, c.confext);
    initrd_part_list_free(&all);
    initrd_slots_free(slots);
  }
}

TEST_F(initrd_sidecars, a_join_that_does_not_fit_leaves_out_sidecar_archives_largest_first) {
  struct pressure_case {
    const char* name;
    // A failed attempt costs two refusals, one for low pages and one for any pages. With 2 the
    // join fails once, drops one archive and succeeds; with 4 it does so twice.
    size_t refused;              // page allocations the firmware refuses at the join
    std::vector<size_t> handed;  // sidecar slots the kernel gets after ".initrd"
    std::vector<const char*> left_out;
    int parameters, sysext, confext;
  } cases[] = {
      {"enough memory", 0, {3, 4, 5, 6, 7, 8}, {}, 1, 1, 1},
      {"largest left out", 2, {3, 4, 5, 7, 8}, {"Global system extension initrd"}, 1, 0, 1},
      {"two largest left out",
       4,
       {3, 4, 5, 8},
       {"Global system extension initrd", "Configuration extension initrd"},
       1,
       0,
       0},
      // The image's own ".initrd" is then the one part, handed over in place.
      {"every archive left out",
       SIZE_MAX,
       {},
       {"Global system extension initrd", "Configuration extension initrd", "Global credentials initrd",
        "Global configuration extension initrd", "System extension initrd", "Credentials initrd"},
       0,
       0,
       0},
  };
  uint8_t base[5] = {'i', 'i', 'i', 'i', 'i'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.calls.clear();
    fs.root.children.clear();
    // The file sizes of 4, 300, 6, 9000, 5000 and 200 bytes put the archives in a clear order.
    // Slot 6 with 9000 goes first and slot 7 with 5000 second, regardless of their slot numbers.
    fs.add_file(u"\\EFI\\corvane\\uki.efi.extra.d\\a.cred", "cred");
    fs.add_file(u"\\loader\\credentials\\g.cred", std::string(300, 'g'));
    fs.add_file(u"\\EFI\\corvane\\uki.efi.extra.d\\s.raw", "sysext");
    fs.add_file(u"\\loader\\extensions\\gs.raw", std::string(9000, 's'));
    fs.add_file(u"\\EFI\\corvane\\uki.efi.extra.d\\c.confext.raw", std::string(5000, 'c'));
    fs.add_file(u"\\loader\\extensions\\gc.confext.raw", std::string(200, 'x'));
    fake_tcg2 tcg;
    tcg.install(handles);

    iovec slots[INITRD_SLOT_COUNT] = {};
    slots[INITRD_SLOT_BASE] = {base, sizeof(base)};
    int parameters = -1, sysext = -1, confext = -1;
    generate_sidecar_initrds(&loaded_image, slots, &parameters, &sysext, &confext);
    const auto archives = sidecar_bytes(slots);
    initrd_part_list all{};
    initrd_collect_slots(slots, &all);
    // The base and the six sidecar archives.
    ASSERT_EQ(all.count, 7u);

    // Switched on only now, so that the packing above is not affected. It is reset right after the
    // join, because SIZE_MAX would otherwise carry on into the next row.
    spies.pages_to_refuse = c.refused;
    initrd_pages_owner pages;
    iovec joined{};
    ASSERT_EQ(initrd_join(&all, slots, &parameters, &sysext, &confext, &pages, &joined), EFI_SUCCESS);
    spies.pages_to_refuse = 0;

    if (c.handed.empty()) {
      // With one part left there is no need for pages, which is how the join can succeed while
      // every page request is refused. The five bytes are not padded either.
      EXPECT_EQ(joined.iov_base, base);
      EXPECT_EQ(joined.iov_len, sizeof(base));
      EXPECT_EQ(pages.get(), 0u);
    } else {
      // The base comes first because its slot precedes the sidecar slots; its 5 bytes take up 8.
      std::vector<uint8_t> want = padded(bytes_of(std::string_view("iiiii")));
      const auto rest = joined_bytes(archives, c.handed);
      want.insert(want.end(), rest.begin(), rest.end());
      EXPECT_EQ(bytes_of(joined), want);
    }
    // What is left out is neither measured nor counted as measured.
    std::vector<std::vector<uint8_t>> want_events;
    for (size_t i : c.handed)
      want_events.push_back(archives[i]);
    EXPECT_EQ(event_data(tcg), want_events);
    EXPECT_EQ(parameters, c.parameters);
    EXPECT_EQ(sysext, c.sysext);
    EXPECT_EQ(confext, c.confext);
    EXPECT_EQ(count_logged("Not enough memory for an initrd"), c.left_out.size());
    for (const char* what : c.left_out)
      EXPECT_TRUE(logged(std::string("leaving out the ") + what)) << what;

    // tcg goes out of scope with this round, so its registration must not stay in the table.
    // Clearing removes the file system as well, hence the new installation.
    handles.entries.clear();
    fs.install(handles, &device);
    initrd_part_list_free(&all);
    initrd_slots_free(slots);
  }
}

TEST_F(initrd, a_join_of_parts_that_cannot_be_left_out_halts_when_it_does_not_fit) {
  uint8_t base[5] = {'i', 'i', 'i', 'i', 'i'};
  uint8_t previous[7] = {'p', 'p', 'p', 'p', 'p', 'p', 'p'};
  iovec slots[INITRD_SLOT_COUNT] = {};
  slots[INITRD_SLOT_BASE] = {base, sizeof(base)};
  initrd_part_list all{};
  initrd_collect_slots(slots, &all);
  // A second part is needed, since a single one would be handed over in place without asking for
  // pages. Neither of the two is a sidecar archive, so there is nothing the join could drop to
  // make the rest fit.
  initrd_part_list_append(&all, {previous, sizeof(previous)});
  // Low pages, then any pages: both refused.
  spies.pages_to_refuse = 2;
  initrd_pages_owner pages;
  iovec joined{};
  // The join runs in a child process, so the refusals are used up there, and the list in this
  // process is unchanged and still has to be freed.
  EXPECT_EXIT(join(&all, slots, &pages, &joined), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'BS->AllocatePages\\(type, memory_type, n_pages, &addr\\) == EFI_SUCCESS' failed");
  initrd_part_list_free(&all);
}

TEST_F(initrd, pcr_variables_are_published_only_for_flags_that_end_at_one) {
  struct variable_case {
    const char* name;
    // The state of each flag after the join. Only 1 publishes a variable; 0 and -1 are both
    // silent, so the difference between them does not show in the result.
    int sections, parameters, sysext, confext;
    std::vector<std::pair<std::u16string, std::u16string>> want;
  } cases[] = {
      {"all measured",
       1,
       1,
       1,
       1,
       {{u"StubPcrKernelImage", u"11"},
        {u"StubPcrKernelParameters", u"12"},
        {u"StubPcrInitRDSysExts", u"13"},
        {u"StubPcrInitRDConfExts", u"12"}}},
      {"only system extensions", -1, 0, 1, -1, {{u"StubPcrInitRDSysExts", u"13"}}},
      {"nothing measured", 0, 0, 0, 0, {}},
      {"no events", -1, -1, -1, -1, {}},
  };
  const char16_t* all_names[] = {u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                                 u"StubPcrInitRDConfExts"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    variables.store.clear();
    variables.set_calls = 0;
    initrd_export_pcr_variables(c.sections, c.parameters, c.sysext, c.confext);
    // Also rules out writes that leave no trace in the store, such as deleting a variable that was
    // never set.
    EXPECT_EQ(variables.set_calls, c.want.size());
    // Goes through all four names and not just the wanted ones, so a variable published without
    // its flag is found.
    for (const char16_t* name : all_names) {
      const fake_variables::variable* v = variables.find(LOADER_VENDOR_GUID, name);
      const std::u16string_view n(name);
      const auto it = std::find_if(c.want.begin(), c.want.end(), [&](const auto& w) { return w.first == n; });
      if (it == c.want.end()) {
        EXPECT_EQ(v, nullptr) << std::string(n.begin(), n.end());
        continue;
      }
      ASSERT_NE(v, nullptr);
      // Access during boot services and at runtime, without the non-volatile bit, so the variable
      // does not survive a reset.
      EXPECT_EQ(v->attributes, 0x6u);
      std::u16string value = it->second;
      // The terminating NUL is part of the stored value: u"11" takes three UTF-16 units, six
      // bytes.
      value.push_back(u'\0');
      const auto* p = reinterpret_cast<const uint8_t*>(value.data());
      EXPECT_EQ(v->data, std::vector<uint8_t>(p, p + value.size() * 2));
    }
  }
}

}  // namespace
