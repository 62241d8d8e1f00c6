#include "src/boot/console.h"

#include <deque>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "test/fake-firmware/console-control.h"
#include "test/fake-firmware/pci-io.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"

namespace {

constexpr uint32_t PNP0A03 = 0x0a0341d0;  // a PCI root bridge: an ACPI node that is no UART

std::vector<uint8_t> le32_pair(uint32_t hid, uint32_t uid) {
  std::vector<uint8_t> data;
  for (uint32_t v : {hid, uid})
    for (int shift = 0; shift < 32; shift += 8)
      data.push_back(static_cast<uint8_t>(v >> shift));
  return data;
}

// An ACPI node with HID and UID, written out byte by byte.
device_path_builder& acpi(device_path_builder& b, uint32_t hid, uint32_t uid) {
  return b.node(ACPI_DEVICE_PATH, ACPI_DP, le32_pair(hid, uid));
}

// A serial terminal as firmware describes it: PCI bridge, the UART's ACPI node, a UART node.
std::vector<uint8_t> uart_path(uint32_t uid) {
  device_path_builder b;
  b.pci(0x1f, 0);
  acpi(b, EISA_PNP0501, uid);
  return b.node(MESSAGING_DEVICE_PATH, MSG_UART_DP, std::vector<uint8_t>(15)).end();
}

std::vector<uint8_t> display_path() {
  return device_path_builder{}.pci(2, 0).end();
}

class console_detection : public stub_test {
 protected:
  console_detection() { max_log_level = LOG_DEBUG; }

  // The logged messages without their call-site prefix.
  std::vector<std::string> messages() const {
    static const std::regex line(R"(src/boot/[\w.-]+:\d+@\w+: ([^\r\n]*)\r\n)");
    std::vector<std::string> out;
    std::string text = console.text();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  }
};

TEST_F(console_detection, serial_port_index_from_device_path) {
  struct index_case {
    const char* name;
    std::vector<uint8_t> path;
    std::optional<uint32_t> want;  // none: EFI_NOT_FOUND
  };
  device_path_builder root_then_uart;
  acpi(root_then_uart, PNP0A03, 0);
  acpi(root_then_uart, EISA_PNP0501, 2);
  device_path_builder two_uarts;
  acpi(two_uarts, EISA_PNP0501, 3);
  acpi(two_uarts, EISA_PNP0501, 0);
  device_path_builder after_instance_end;
  after_instance_end.pci(2, 0).instance_end();
  acpi(after_instance_end, EISA_PNP0501, 1);
  device_path_builder after_path_end;
  after_path_end.pci(2, 0).node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  acpi(after_path_end, EISA_PNP0501, 1);
  std::vector<uint8_t> long_data = le32_pair(EISA_PNP0501, 6);
  long_data.resize(12);  // an expanded node still carries HID and UID first
  device_path_builder broken_before_uart;
  broken_before_uart.node_with_length(HARDWARE_DEVICE_PATH, HW_PCI_DP, 2);
  acpi(broken_before_uart, EISA_PNP0501, 1);

  const index_case cases[] = {
      {"UART node after a PCI node", uart_path(1), 1},
      {"UID is the index whatever its size", uart_path(7), 7},
      {"the first UART node among ACPI nodes", root_then_uart.end(), 2},
      {"two UART nodes: the first", two_uarts.end(), 3},
      {"end-of-instance nodes do not stop the walk", after_instance_end.end(), 1},
      {"nothing after the end-of-path node counts", after_path_end.end(), std::nullopt},
      {"PNP0501 node of length 8 is no UART",
       device_path_builder{}.node_with_length(ACPI_DEVICE_PATH, ACPI_DP, 8, le32_pair(EISA_PNP0501, 1)).pci(1, 0).end(),
       std::nullopt},
      {"longer ACPI node is taken", device_path_builder{}.node(ACPI_DEVICE_PATH, ACPI_DP, long_data).end(), 6},
      {"another ACPI subtype is no UART",
       device_path_builder{}.node(ACPI_DEVICE_PATH, 0x02, le32_pair(EISA_PNP0501, 1)).end(), std::nullopt},
      {"a messaging UART node alone is not enough",
       device_path_builder{}.node(MESSAGING_DEVICE_PATH, MSG_UART_DP, std::vector<uint8_t>(15)).end(), std::nullopt},
      {"a node shorter than its header ends the walk", broken_before_uart.end(), std::nullopt},
      {"only the end node", device_path_builder{}.end(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t index = 0xdead;
    efi_status s = serial_port_index_from_device_path(as_device_path(c.path), &index);
    if (c.want) {
      EXPECT_EQ(s, EFI_SUCCESS);
      EXPECT_EQ(index, *c.want);
    } else {
      EXPECT_EQ(s, EFI_NOT_FOUND);
      EXPECT_EQ(index, 0xdeadu);
    }
  }
}

TEST_F(console_detection, serial_console_index) {
  using path = std::optional<std::vector<uint8_t>>;
  struct serial_case {
    const char* name;
    path con_out;                    // ConOut's device path; none: ConOut's handle has none
    std::vector<path> text_outputs;  // further text-output handles, in installation order
    std::optional<uint32_t> want;
    std::vector<std::string> want_messages;
  };
  const serial_case cases[] = {
      {"ConOut is a UART: no enumeration",
       uart_path(1),
       {uart_path(0)},
       1,
       {"ConOut device path: Path(1,1,001f)/Path(2,1,d041010501000000)/Path(3,14,000000000000000000000000000000)",
        "ConOut is a serial console (port index 1)."}},
      {"ConOut's path decides even when another output is a UART",
       display_path(),
       {uart_path(0)},
       std::nullopt,
       {"ConOut device path: Path(1,1,0002)", "ConOut device path does not contain a PNP0501 UART node."}},
      {"ConOut's path that has no text shows as empty",
       device_path_builder{}.end(),
       {},
       std::nullopt,
       {"ConOut device path: ", "ConOut device path does not contain a PNP0501 UART node."}},
      {"no ConOut path, two outputs agree on index 0",
       std::nullopt,
       {uart_path(0), std::nullopt, uart_path(0)},
       0,
       {"ConOut handle has no device path, enumerating text output handles...",
        "Text output handle 1 device path: "
        "Path(1,1,001f)/Path(2,1,d041010500000000)/Path(3,14,000000000000000000000000000000)",
        "Text output handle 1 is a serial console (port index 0).",
        "Text output handle 3 device path: "
        "Path(1,1,001f)/Path(2,1,d041010500000000)/Path(3,14,000000000000000000000000000000)",
        "Text output handle 3 is a serial console (port index 0)."}},
      {"no ConOut path, outputs disagree",
       std::nullopt,
       {uart_path(0), uart_path(1), uart_path(1)},
       std::nullopt,
       {"ConOut handle has no device path, enumerating text output handles...",
        "Text output handle 1 device path: "
        "Path(1,1,001f)/Path(2,1,d041010500000000)/Path(3,14,000000000000000000000000000000)",
        "Text output handle 1 is a serial console (port index 0).",
        "Text output handle 2 device path: "
        "Path(1,1,001f)/Path(2,1,d041010501000000)/Path(3,14,000000000000000000000000000000)",
        "Text output handle 2 is a serial console (port index 1).",
        "Multiple serial consoles with different port indices found, cannot determine which one to use."}},
      {"no ConOut path, no serial output",
       std::nullopt,
       {display_path()},
       std::nullopt,
       {"ConOut handle has no device path, enumerating text output handles...",
        "Text output handle 1 device path: Path(1,1,0002)", "No serial console found among text output handles."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_handles case_handles;
    case_handles.install(fw);
    console.calls.clear();
    // ConOut's handle is text output 0 and has no path of its own when the firmware's console
    // splitter stands behind it; the real terminals follow.
    fw.system_table.ConsoleOutHandle = console.add_to(case_handles, c.con_out.value_or(std::vector<uint8_t>{}));
    std::deque<fake_console> outputs(c.text_outputs.size());
    for (size_t i = 0; i < c.text_outputs.size(); i++)
      outputs[i].add_to(case_handles, c.text_outputs[i].value_or(std::vector<uint8_t>{}));

    uint32_t index = 0xdead;
    efi_status s = find_serial_console_index(&index);
    if (c.want) {
      EXPECT_EQ(s, EFI_SUCCESS);
      EXPECT_EQ(index, *c.want);
    } else {
      EXPECT_EQ(s, EFI_NOT_FOUND);
      EXPECT_EQ(index, 0xdeadu);
    }
    EXPECT_EQ(messages(), c.want_messages);
  }
  handles.install(fw);
}

TEST_F(console_detection, text_output_handles_that_cannot_be_listed) {
  fw.system_table.ConsoleOutHandle = console.add_to(handles);
  handles.locate_handle_buffer_failure = EFI_DEVICE_ERROR;
  uint32_t index = 0xdead;
  EXPECT_EQ(find_serial_console_index(&index), EFI_NOT_FOUND);
  EXPECT_EQ(index, 0xdeadu);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "ConOut handle has no device path, enumerating text output handles...",
                            "Failed to enumerate text output handles.",
                        }));
}

struct pci_id {
  uint16_t vendor;
  uint16_t device;
  efi_status read_status = EFI_SUCCESS;
};

TEST_F(console_detection, virtio_console_pci_device) {
  struct virtio_case {
    const char* name;
    std::vector<pci_id> devices;
    bool want;
    std::vector<size_t> want_reads;  // configuration reads per device
    std::vector<std::string> want_messages;
  };
  const virtio_case cases[] = {
      {"one console among other VirtIO devices",
       {{0x1af4, 0x1003}, {0x1af4, 0x1043}},
       true,
       {1, 1},
       {"Found 2 PCI devices, scanning for VirtIO console...", "PCI device 0: vendor=1af4 device=1003",
        "PCI device 1: vendor=1af4 device=1043", "Found exactly one VirtIO console PCI device."}},
      {"three consoles: the third is never read",
       {{0x1af4, 0x1003}, {0x8086, 0x100e}, {0x1af4, 0x1003}, {0x1af4, 0x1003}},
       false,
       {1, 1, 1, 0},
       {"Found 4 PCI devices, scanning for VirtIO console...", "PCI device 0: vendor=1af4 device=1003",
        "PCI device 1: vendor=8086 device=100e", "PCI device 2: vendor=1af4 device=1003",
        "There is more than one VirtIO console PCI device, cannot determine which one is the console."}},
      {"the console device id of another vendor",
       {{0x8086, 0x1003}},
       false,
       {1},
       {"Found 1 PCI devices, scanning for VirtIO console...", "PCI device 0: vendor=8086 device=1003",
        "No VirtIO console PCI device found."}},
      {"a device that cannot be read is skipped",
       {{0x1af4, 0x1003, EFI_DEVICE_ERROR}, {0x1af4, 0x1003}},
       true,
       {1, 1},
       {"Found 2 PCI devices, scanning for VirtIO console...", "PCI device 1: vendor=1af4 device=1003",
        "Found exactly one VirtIO console PCI device."}},
      {"no PCI I/O handles",
       {},
       false,
       {},
       {"Failed to locate PCI I/O protocol handles, assuming no VirtIO console: Not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_handles case_handles;
    case_handles.install(fw);
    console.calls.clear();
    std::deque<fake_pci_device> devices;
    for (const auto& id : c.devices) {
      devices.emplace_back(id.vendor, id.device);
      devices.back().read_status = id.read_status;
      devices.back().install(case_handles);
    }
    EXPECT_EQ(has_virtio_console_pci_device(), c.want);
    std::vector<size_t> reads;
    for (const auto& d : devices)
      reads.push_back(d.config_reads);
    EXPECT_EQ(reads, c.want_reads);
    EXPECT_EQ(messages(), c.want_messages);
  }
  handles.install(fw);
}

efi_status EFIAPI no_handles_at_all(efi_locate_search_type, const efi_guid*, void*, size_t* n, efi_handle** buffer) {
  *n = 0;
  *buffer = nullptr;
  return EFI_SUCCESS;
}

TEST_F(console_detection, empty_pci_handle_list) {
  fw.boot_services.LocateHandleBuffer = no_handles_at_all;
  EXPECT_FALSE(has_virtio_console_pci_device());
  EXPECT_EQ(messages(), std::vector<std::string>{"No PCI devices found, not scanning for VirtIO console."});
}

TEST_F(console_detection, switch_mode) {
  struct switch_case {
    const char* name;
    bool has_protocol;
    efi_console_control_screen_mode current;
    efi_console_control_screen_mode wanted;
    efi_status get_mode_status;
    efi_status set_mode_status;
    efi_status want;
    bool want_set_mode;  // SetMode called, after the pause, with the cursor hidden after it
  };
  const switch_case cases[] = {
      {"no console-control protocol", false, EfiConsoleControlScreenGraphics, EfiConsoleControlScreenText, EFI_SUCCESS,
       EFI_SUCCESS, EFI_SUCCESS, false},
      {"already text", true, EfiConsoleControlScreenText, EfiConsoleControlScreenText, EFI_SUCCESS, EFI_SUCCESS,
       EFI_SUCCESS, false},
      {"graphics to text", true, EfiConsoleControlScreenGraphics, EfiConsoleControlScreenText, EFI_SUCCESS, EFI_SUCCESS,
       EFI_SUCCESS, true},
      {"text to graphics", true, EfiConsoleControlScreenText, EfiConsoleControlScreenGraphics, EFI_SUCCESS, EFI_SUCCESS,
       EFI_SUCCESS, true},
      {"GetMode fails", true, EfiConsoleControlScreenGraphics, EfiConsoleControlScreenText, EFI_DEVICE_ERROR,
       EFI_SUCCESS, EFI_DEVICE_ERROR, false},
      {"SetMode fails: its status, the cursor hidden all the same", true, EfiConsoleControlScreenText,
       EfiConsoleControlScreenGraphics, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_handles case_handles;
    case_handles.install(fw);
    fake_console_control control;
    control.mode = c.current;
    control.get_mode_status = c.get_mode_status;
    control.set_mode_status = c.set_mode_status;
    std::vector<uint64_t> stalls_at_set_mode;
    size_t cursor_calls_at_set_mode = SIZE_MAX;
    control.on_set_mode = [&](efi_console_control_screen_mode) {
      stalls_at_set_mode = stall.stalls;
      cursor_calls_at_set_mode = console.enable_cursor_calls.size();
    };
    if (c.has_protocol)
      control.install(case_handles);
    stall.stalls.clear();
    console.enable_cursor_calls.clear();
    log_count = 3;

    EXPECT_EQ(console_switch_mode(c.wanted), c.want);
    if (c.want_set_mode) {
      EXPECT_EQ(control.set_mode_calls, std::vector<efi_console_control_screen_mode>{c.wanted});
      // Three messages were shown: 7.5 s to read them, before the screen changes.
      EXPECT_EQ(stalls_at_set_mode, std::vector<uint64_t>{7'500'000});
      EXPECT_EQ(cursor_calls_at_set_mode, 0u);
      EXPECT_EQ(console.enable_cursor_calls, std::vector<bool>{false});
      EXPECT_EQ(log_count, 0u);
      EXPECT_EQ(control.mode, c.set_mode_status == EFI_SUCCESS ? c.wanted : c.current);
    } else {
      EXPECT_TRUE(control.set_mode_calls.empty());
      EXPECT_TRUE(stall.stalls.empty());
      EXPECT_TRUE(console.enable_cursor_calls.empty());
      EXPECT_EQ(log_count, 3u);
    }
  }
  handles.install(fw);
}

efi_status EFIAPI locate_fails(const efi_guid*, void*, void** interface) {
  *interface = nullptr;
  return EFI_ACCESS_DENIED;
}

TEST_F(console_detection, switch_mode_returns_a_locate_failure_other_than_not_found) {
  fw.boot_services.LocateProtocol = locate_fails;
  log_count = 1;
  EXPECT_EQ(console_switch_mode(EfiConsoleControlScreenText), EFI_ACCESS_DENIED);
  EXPECT_TRUE(stall.stalls.empty());
}

}  // namespace
