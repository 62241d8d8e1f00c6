// Test program: reports the graphics output the firmware offers on the serial port, then leaves
// QEMU through isa-debug-exit. Every mode as QueryMode describes it, then each usable mode as the
// protocol's mode record shows it once SetMode switched to it (the frame buffer, the scan line),
// and the EDID bytes of the output's handle. The output is the one that is a console output device
// (the firmware's console splitter offers a graphics output of its own, which is not), else the
// first. The end-to-end tests compare the display
// description the kernel image hands to the kernel proper with these records.
//
//   GOP: outputs=<n> chosen=<index> console=<0|1> max_mode=<n> current=<n>
//   GOP: mode=<n> width=<n> height=<n> format=<n> masks=<r>,<g>,<b>,<x> line=<n>
//   GOP: set=<n> status=0x<16 hex> current=<n> width=<n> height=<n> format=<n> line=<n> base=0x<16 hex> size=0x<16 hex>
//   GOP: edid=<hex, empty for none>
//   GOP: done

#include <cstddef>
#include <cstdint>

#include "platform/efi/boot-services.h"
#include "platform/efi/protocol/console-out-device.h"
#include "platform/efi/protocol/edid.h"
#include "platform/efi/protocol/graphics-output.h"
#include "platform/efi/status.h"
#include "platform/efi/system-table.h"
#include "test/e2e/programs/program-util.h"

const char PROGRAM_TAG[] = "GOP";

namespace {

constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
// QEMU exits with (value << 1) | 1.
constexpr uint8_t EXIT_SUCCESS_CODE = 0x10;
constexpr uint8_t EXIT_FAILURE_CODE = 0x11;

void put_number_field(const char* key, uint64_t value) {
  put(" ");
  put(key);
  put("=");
  put_decimal(value);
}

void report_mode_record(const efi_graphics_output_protocol* gop) {
  const efi_graphics_output_protocol_mode* m = gop->Mode;
  put_number_field("current", m->Mode);
  put_number_field("width", m->Info->HorizontalResolution);
  put_number_field("height", m->Info->VerticalResolution);
  put_number_field("format", m->Info->PixelFormat);
  put_number_field("line", m->Info->PixelsPerScanLine);
  put(" base=");
  put_hex_number(m->FrameBufferBase, 16);
  put(" size=");
  put_hex_number(m->FrameBufferSize, 16);
}

void report_edid(efi_handle handle) {
  void* found = nullptr;
  if (BS->HandleProtocol(handle, &EFI_EDID_ACTIVE_PROTOCOL_GUID, &found) != EFI_SUCCESS)
    found = nullptr;
  if (!found && BS->HandleProtocol(handle, &EFI_EDID_DISCOVERED_PROTOCOL_GUID, &found) != EFI_SUCCESS)
    found = nullptr;
  put("GOP: edid=");
  const auto* edid = static_cast<const efi_edid_discovered_protocol*>(found);
  if (edid && edid->Edid)
    put_hex({edid->Edid, edid->SizeOfEdid});
  end_line();
}

bool report_graphics() {
  size_t count = 0;
  efi_handle* handles = nullptr;
  efi_status s = BS->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles);
  if (s != EFI_SUCCESS || count == 0)
    return report_error("locate", s);
  size_t chosen = 0;
  bool console = false;
  for (size_t i = 0; i < count && !console; i++) {
    void* tag = nullptr;
    if (BS->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &tag) == EFI_SUCCESS) {
      chosen = i;
      console = true;
    }
  }
  void* found = nullptr;
  s = BS->HandleProtocol(handles[chosen], &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &found);
  if (s != EFI_SUCCESS)
    return report_error("handle-protocol", s);
  auto* gop = static_cast<efi_graphics_output_protocol*>(found);
  uint32_t start = gop->Mode->Mode;
  put("GOP:");
  put_number_field("outputs", count);
  put_number_field("chosen", chosen);
  put_number_field("console", console ? 1 : 0);
  put_number_field("max_mode", gop->Mode->MaxMode);
  put_number_field("current", start);
  end_line();

  for (uint32_t m = 0; m < gop->Mode->MaxMode; m++) {
    size_t size = 0;
    efi_graphics_output_mode_information* info = nullptr;
    if (gop->QueryMode(gop, m, &size, &info) != EFI_SUCCESS || !info)
      continue;
    put("GOP:");
    put_number_field("mode", m);
    put_number_field("width", info->HorizontalResolution);
    put_number_field("height", info->VerticalResolution);
    put_number_field("format", info->PixelFormat);
    put(" masks=");
    put_hex_number(info->PixelInformation.RedMask, 8);
    put(",");
    put_hex_number(info->PixelInformation.GreenMask, 8);
    put(",");
    put_hex_number(info->PixelInformation.BlueMask, 8);
    put(",");
    put_hex_number(info->PixelInformation.ReservedMask, 8);
    put_number_field("line", info->PixelsPerScanLine);
    end_line();
    bool usable = info->PixelFormat <= PixelBitMask;
    BS->FreePool(info);
    if (!usable)
      continue;
    s = gop->SetMode(gop, m);
    put("GOP:");
    put_number_field("set", m);
    put_status_field(" status", s);
    report_mode_record(gop);
    end_line();
  }
  gop->SetMode(gop, start);
  report_edid(handles[chosen]);
  BS->FreePool(handles);
  return true;
}

}  // namespace

extern "C" efi_status EFIAPI efi_main(efi_handle, efi_system_table* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  end_line();
  bool ok = report_graphics();
  put("GOP: done");
  end_line();
  outb(DEBUG_EXIT_PORT, ok ? EXIT_SUCCESS_CODE : EXIT_FAILURE_CODE);
  return ok ? EFI_SUCCESS : EFI_ABORTED;
}
