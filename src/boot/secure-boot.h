#pragma once
// The Secure Boot state of the machine, as the firmware's global variables tell it.

// True when "SecureBoot" can be read and its first byte is non-zero.
bool secure_boot_active();
