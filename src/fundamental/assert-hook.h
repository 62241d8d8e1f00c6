#pragma once
// General-purpose code reports a broken precondition through this one declared hook, so it needs
// nothing from the program that links it; the boot stub's definition reports and halts.

[[noreturn]] void fundamental_assert_failed(const char* expression, const char* file, unsigned line,
                                            const char* function);

#define fundamental_assert_text(condition, text) \
  ((condition) ? (void)0 : fundamental_assert_failed((text), __FILE__, __LINE__, __func__))
#define fundamental_assert(expression) fundamental_assert_text((expression), #expression)
