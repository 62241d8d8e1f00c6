/*
 * Builds the firmware's status values at compile time from a small code and the error bit, and
 * tells errors from the rest by that bit alone. The same small number can occur as a warning and
 * as an error with unrelated meanings, so compare whole values, not the low bits.
 */
#pragma once
// Firmware status codes: 0 is success, the high bit marks an error, small values without it
// are warnings.

#include "platform/efi/types.h"

// The one must already be 64 bits wide; shifting a plain 32-bit int by 63 is undefined.
constexpr efi_status EFI_ERROR_BIT = efi_status{1} << 63;

// efi_error_code(14) gives 0x800000000000000e, the value of EFI_NOT_FOUND.
constexpr efi_status efi_error_code(uint64_t code) {
  return EFI_ERROR_BIT | code;
}
// Warnings answer false, as EFI_SUCCESS does; code that must rule them out compares with
// EFI_SUCCESS.
constexpr bool efi_status_is_error(efi_status s) {
  return (s >> 63) != 0;
}

constexpr efi_status EFI_SUCCESS = 0;

constexpr efi_status EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr efi_status EFI_WARN_DELETE_FAILURE = 2;
constexpr efi_status EFI_WARN_WRITE_FAILURE = 3;
// 4 as a warning; the error of like name is 5 with the high bit set, and error code 4 is
// EFI_BAD_BUFFER_SIZE.
constexpr efi_status EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr efi_status EFI_WARN_STALE_DATA = 5;
constexpr efi_status EFI_WARN_FILE_SYSTEM = 6;
constexpr efi_status EFI_WARN_RESET_REQUIRED = 7;

constexpr efi_status EFI_LOAD_ERROR = efi_error_code(1);
constexpr efi_status EFI_INVALID_PARAMETER = efi_error_code(2);
constexpr efi_status EFI_UNSUPPORTED = efi_error_code(3);
constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error_code(4);
constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error_code(5);
constexpr efi_status EFI_NOT_READY = efi_error_code(6);
constexpr efi_status EFI_DEVICE_ERROR = efi_error_code(7);
constexpr efi_status EFI_WRITE_PROTECTED = efi_error_code(8);
constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error_code(9);
constexpr efi_status EFI_VOLUME_CORRUPTED = efi_error_code(10);
constexpr efi_status EFI_VOLUME_FULL = efi_error_code(11);
constexpr efi_status EFI_NO_MEDIA = efi_error_code(12);
constexpr efi_status EFI_MEDIA_CHANGED = efi_error_code(13);
constexpr efi_status EFI_NOT_FOUND = efi_error_code(14);
constexpr efi_status EFI_ACCESS_DENIED = efi_error_code(15);
constexpr efi_status EFI_NO_RESPONSE = efi_error_code(16);
constexpr efi_status EFI_NO_MAPPING = efi_error_code(17);
constexpr efi_status EFI_TIMEOUT = efi_error_code(18);
constexpr efi_status EFI_NOT_STARTED = efi_error_code(19);
constexpr efi_status EFI_ALREADY_STARTED = efi_error_code(20);
constexpr efi_status EFI_ABORTED = efi_error_code(21);
constexpr efi_status EFI_ICMP_ERROR = efi_error_code(22);
constexpr efi_status EFI_TFTP_ERROR = efi_error_code(23);
constexpr efi_status EFI_PROTOCOL_ERROR = efi_error_code(24);
constexpr efi_status EFI_INCOMPATIBLE_VERSION = efi_error_code(25);
constexpr efi_status EFI_SECURITY_VIOLATION = efi_error_code(26);
constexpr efi_status EFI_CRC_ERROR = efi_error_code(27);
constexpr efi_status EFI_END_OF_MEDIA = efi_error_code(28);
// The codes skip 29 and 30 here, so the list can't be numbered by counting on.
constexpr efi_status EFI_END_OF_FILE = efi_error_code(31);
constexpr efi_status EFI_INVALID_LANGUAGE = efi_error_code(32);
constexpr efi_status EFI_COMPROMISED_DATA = efi_error_code(33);
constexpr efi_status EFI_IP_ADDRESS_CONFLICT = efi_error_code(34);
constexpr efi_status EFI_HTTP_ERROR = efi_error_code(35);
