#pragma once
// The graphics output protocol: display modes, the frame buffer and block transfers.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};

enum efi_graphics_pixel_format : uint32_t {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  PixelBltOnly = 3,
  PixelFormatMax = 4,
};

struct efi_pixel_bitmask {
  uint32_t RedMask;
  uint32_t GreenMask;
  uint32_t BlueMask;
  uint32_t ReservedMask;
};
static_assert(sizeof(efi_pixel_bitmask) == 16);

struct efi_graphics_output_mode_information {
  uint32_t Version;
  uint32_t HorizontalResolution;
  uint32_t VerticalResolution;
  efi_graphics_pixel_format PixelFormat;
  efi_pixel_bitmask PixelInformation;  // meaningful only for PixelBitMask
  uint32_t PixelsPerScanLine;
};
static_assert(offsetof(efi_graphics_output_mode_information, PixelInformation) == 16);
static_assert(sizeof(efi_graphics_output_mode_information) == 36);

struct efi_graphics_output_protocol_mode {
  uint32_t MaxMode;
  uint32_t Mode;
  efi_graphics_output_mode_information* Info;
  size_t SizeOfInfo;
  efi_physical_address FrameBufferBase;
  size_t FrameBufferSize;
};
static_assert(offsetof(efi_graphics_output_protocol_mode, Info) == 8);
static_assert(offsetof(efi_graphics_output_protocol_mode, FrameBufferBase) == 24);
static_assert(sizeof(efi_graphics_output_protocol_mode) == 40);

struct efi_graphics_output_blt_pixel {
  uint8_t Blue;
  uint8_t Green;
  uint8_t Red;
  uint8_t Reserved;
};
static_assert(sizeof(efi_graphics_output_blt_pixel) == 4);

enum efi_graphics_output_blt_operation : uint32_t {
  EfiBltVideoFill = 0,
  EfiBltVideoToBltBuffer = 1,
  EfiBltBufferToVideo = 2,
  EfiBltVideoToVideo = 3,
  EfiGraphicsOutputBltOperationMax = 4,
};

struct efi_graphics_output_protocol {
  // *info is a new pool allocation of *size_of_info bytes the caller frees.
  efi_status(EFIAPI* QueryMode)(efi_graphics_output_protocol* self, uint32_t mode_number, size_t* size_of_info,
                                efi_graphics_output_mode_information** info);
  efi_status(EFIAPI* SetMode)(efi_graphics_output_protocol* self, uint32_t mode_number);
  efi_status(EFIAPI* Blt)(efi_graphics_output_protocol* self, efi_graphics_output_blt_pixel* blt_buffer,
                          efi_graphics_output_blt_operation blt_operation, size_t source_x, size_t source_y,
                          size_t destination_x, size_t destination_y, size_t width, size_t height, size_t delta);
  efi_graphics_output_protocol_mode* Mode;
};
static_assert(offsetof(efi_graphics_output_protocol, Mode) == 24);
static_assert(sizeof(efi_graphics_output_protocol) == 32);
