#pragma once
// The compile-time check of every format string the stub's log and format functions get: each
// conversion must meet an argument of its kind, and every argument a conversion. The formatter's
// own extensions ("%ls" for UTF-16 text, "%m" for the status, which takes no argument) are why
// the compiler's printf checking cannot do this.

#include <cstddef>
#include <type_traits>

enum class format_arg_kind {
  int32,    // an integer or enumeration of at most 32 bits: promoted to int or unsigned
  int64,    // an integer or enumeration of 64 bits
  text8,    // char*
  text16,   // char16_t*
  pointer,  // any other pointer
  other,    // matches no conversion
};

template <typename T>
constexpr format_arg_kind format_arg_kind_of() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_integral_v<U> || std::is_enum_v<U>)
    return sizeof(U) <= 4 ? format_arg_kind::int32 : sizeof(U) == 8 ? format_arg_kind::int64 : format_arg_kind::other;
  else if constexpr (std::is_pointer_v<U> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>)
    return format_arg_kind::text8;
  else if constexpr (std::is_pointer_v<U> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char16_t>)
    return format_arg_kind::text16;
  else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>)
    return format_arg_kind::pointer;
  else
    return format_arg_kind::other;
}

// Walks the format as the formatter does (flags, width and precision, '*' taking an int, the
// length modifiers h, l, ll, j, z and t, then the conversion) and answers whether the n argument
// kinds fit it exactly. An unknown conversion or a format that ends inside one fits nothing.
constexpr bool format_fits(const char* format, const format_arg_kind* kinds, size_t n) {
  size_t next = 0;
  auto take = [&](bool (*fits)(format_arg_kind)) {
    if (next == n || !fits(kinds[next]))
      return false;
    next++;
    return true;
  };
  for (const char* p = format; *p != 0; p++) {
    if (*p != '%')
      continue;
    p++;
    bool wide = false;
    for (;; p++) {
      char c = *p;
      if (c == '-' || c == '+' || c == ' ' || c == '#' || c == '.' || (c >= '0' && c <= '9') || c == 'h')
        continue;
      if (c == '*') {
        if (!take([](format_arg_kind k) { return k == format_arg_kind::int32; }))
          return false;
        continue;
      }
      if (c == 'l' || c == 'j' || c == 'z' || c == 't') {
        wide = true;
        continue;
      }
      break;
    }
    switch (*p) {
    case '%':
    case 'm':
      break;
    case 'c':
      if (!take([](format_arg_kind k) { return k == format_arg_kind::int32; }))
        return false;
      break;
    case 's':
      if (wide ? !take([](format_arg_kind k) { return k == format_arg_kind::text16; })
               : !take([](format_arg_kind k) { return k == format_arg_kind::text8; }))
        return false;
      break;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      if (wide ? !take([](format_arg_kind k) { return k == format_arg_kind::int64; })
               : !take([](format_arg_kind k) { return k == format_arg_kind::int32; }))
        return false;
      break;
    case 'p':
      if (!take([](format_arg_kind k) {
            return k == format_arg_kind::pointer || k == format_arg_kind::text8 || k == format_arg_kind::text16;
          }))
        return false;
      break;
    default:
      return false;
    }
  }
  return next == n;
}

template <typename... Args>
constexpr bool format_fits_arguments(const char* format) {
  constexpr format_arg_kind kinds[] = {format_arg_kind_of<Args>()..., format_arg_kind::other};
  return format_fits(format, kinds, sizeof...(Args));
}

// Called only when a format does not fit its arguments; being no constant expression, it turns
// that into a compile error that names it.
void format_string_does_not_fit_its_arguments();

// A format string checked against the argument types when the call is compiled; the log and
// format functions take their format as this.
template <typename... Args>
struct checked_format {
  const char* text;
  consteval checked_format(const char* format) : text(format) {
    if (!format_fits_arguments<Args...>(format))
      format_string_does_not_fit_its_arguments();
  }
};

// Keeps the format's parameter out of argument deduction: the arguments alone decide Args.
template <typename... Args>
using format_for = checked_format<std::type_identity_t<Args>...>;
