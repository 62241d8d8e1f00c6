#pragma once
// General string tests shared across the stub.

#include <cstddef>

// Points at the first unit of the suffix inside s when s ends with it, ignoring the case of
// 'A'-'Z'; an empty suffix matches at the NUL. Null when s is shorter or differs.
const char16_t* endswith_no_case_internal(const char16_t* s, const char16_t* suffix);
