#pragma once
// The Secure Boot state recorded in the boot parameter page.

#include <cstdint>

inline constexpr uint8_t SECURE_BOOT_UNSET = 0;
inline constexpr uint8_t SECURE_BOOT_UNDETERMINED = 1;  // the variables were unreadable
inline constexpr uint8_t SECURE_BOOT_DISABLED = 2;
inline constexpr uint8_t SECURE_BOOT_ENABLED = 3;

// 1, 2 or 3 from "SecureBoot", "SetupMode" and shim's "MokSBStateRT"; the first answer is kept
// and returned by every later call.
uint8_t query_secure_boot();
