#pragma once
// The arguments a shell passes to an image it starts.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_SHELL_PARAMETERS_PROTOCOL_GUID = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

struct efi_shell_parameters_protocol {
  char16_t** Argv;  // Argv[0] is the program itself
  size_t Argc;
  void* StdIn;
  void* StdOut;
  void* StdErr;
};
static_assert(sizeof(efi_shell_parameters_protocol) == 40);
