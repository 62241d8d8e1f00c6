// Early console of the decompressor: serial and VGA output, number printers, warning and halt.

#include "kernel/decompressor/console.h"

#include "kernel/decompressor/cmdline.h"
#include "kernel/decompressor/cpu.h"
#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/string-lib.h"

namespace {

constexpr uint16_t UART_TTYS_PORTS[2] = {0x3f8, 0x2f8};
constexpr uint8_t CRT_CURSOR_HIGH = 14;
constexpr uint8_t CRT_CURSOR_LOW = 15;

void serial_write_byte(char c) {
  uint16_t port = static_cast<uint16_t>(decompressor_state.early_console_state.serial_port);
  // A UART that never drains costs a bounded wait per character; the byte is sent anyway.
  for (uint32_t i = 0; i < UART_POLL_LIMIT; i++) {
    if (port_read_byte(static_cast<uint16_t>(port + UART_LINE_STATUS)) & UART_LINE_STATUS_THR_EMPTY)
      break;
    cpu_pause();
  }
  port_write_byte(static_cast<uint8_t>(c), port);
}

// The text screen as the console may use it: the sizes from the page are clamped so that every
// cell lies inside the text window and a cursor position fits in the page's bytes.
struct vga_screen {
  uint8_t* memory;
  uint32_t columns;
  uint32_t lines;
};

bool vga_screen_get(vga_screen* out_screen) {
  int columns = decompressor_state.early_console_state.text_columns;
  int lines = decompressor_state.early_console_state.text_lines;
  if (columns <= 0 || lines <= 0 || !decompressor_state.active_boot_param_page)
    return false;
  uint32_t c = columns > 0xff ? 0xff : static_cast<uint32_t>(columns);
  uint32_t most_lines = VGA_TEXT_WINDOW_BYTES / (2 * c);
  if (most_lines > 0xff)
    most_lines = 0xff;
  uint32_t l = static_cast<uint32_t>(lines) > most_lines ? most_lines : static_cast<uint32_t>(lines);
  *out_screen = {static_cast<uint8_t*>(physical_to_pointer(decompressor_state.early_console_state.text_memory)), c, l};
  return true;
}

void vga_scroll_up(const vga_screen& screen) {
  size_t row_bytes = 2 * size_t{screen.columns};
  boot_memmove(screen.memory, screen.memory + row_bytes, (screen.lines - 1) * row_bytes);
  uint8_t* last = screen.memory + (screen.lines - 1) * row_bytes;
  for (uint32_t x = 0; x < screen.columns; x++)
    last[2 * x] = ' ';
}

void vga_print(const char* text) {
  vga_screen screen;
  if (!vga_screen_get(&screen))
    return;
  display_info& display = decompressor_state.active_boot_param_page->display;
  // A loader may leave any position in the page; keep it on the screen.
  uint32_t x = display.cursor_column < screen.columns ? display.cursor_column : screen.columns - 1;
  uint32_t y = display.cursor_row < screen.lines ? display.cursor_row : screen.lines - 1;
  for (const char* p = text; *p; p++) {
    bool new_line = *p == '\n';
    if (!new_line) {
      screen.memory[2 * (y * screen.columns + x)] = static_cast<uint8_t>(*p);
      new_line = ++x == screen.columns;
    }
    if (new_line) {
      x = 0;
      if (y + 1 < screen.lines)
        y++;
      else
        vga_scroll_up(screen);
    }
  }
  display.cursor_column = static_cast<uint8_t>(x);
  display.cursor_row = static_cast<uint8_t>(y);

  uint32_t position = y * screen.columns + x;
  uint16_t index = static_cast<uint16_t>(decompressor_state.early_console_state.crt_index_port);
  uint16_t data = static_cast<uint16_t>(index + 1);
  port_write_byte(CRT_CURSOR_HIGH, index);
  port_write_byte(static_cast<uint8_t>(position >> 8), data);
  port_write_byte(CRT_CURSOR_LOW, index);
  port_write_byte(static_cast<uint8_t>(position), data);
}

uint16_t clamp_divisor(uint64_t baud) {
  uint64_t divisor = UART_BASE_BAUD / (baud ? baud : UART_DEFAULT_BAUD);
  if (divisor == 0)
    return 1;
  return divisor > 0xffff ? 0xffff : static_cast<uint16_t>(divisor);
}

// The baud the UART is programmed with; a latch that reads back 0 gives the default.
uint64_t probe_uart_baud(uint16_t port) {
  uint16_t line_control = static_cast<uint16_t>(port + UART_LINE_CONTROL);
  uint8_t c = port_read_byte(line_control);
  port_write_byte(static_cast<uint8_t>(c | UART_LINE_CONTROL_DLAB), line_control);
  uint8_t low = port_read_byte(static_cast<uint16_t>(port + UART_DATA));
  uint8_t high = port_read_byte(static_cast<uint16_t>(port + UART_INTERRUPT));
  port_write_byte(c, line_control);
  uint32_t divisor = uint32_t{high} << 8 | low;
  return divisor ? UART_BASE_BAUD / divisor : UART_DEFAULT_BAUD;
}

bool starts_with(const char* text, const char* prefix) {
  return boot_strncmp(text, prefix, boot_strlen(prefix)) == 0;
}

void setup_from_earlyprintk() {
  char value[32] = {};
  if (lookup_option_value("earlyprintk", value, sizeof(value)) <= 0)
    return;

  uint16_t port = 0;
  const char* p = value;
  bool hex_port = false;
  if (starts_with(value, "serial")) {
    port = UART_TTYS_PORTS[0];
    p = value + 6;
    if (*p == ',') {
      p++;
      if (starts_with(p, "0x")) {
        const char* end = p;
        uint64_t given = parse_unsigned(p, &end, 16);
        hex_port = true;
        // A number that names no 16-bit port falls back as a missing one does.
        if (given != 0 && given <= 0xffff && end != p) {
          port = static_cast<uint16_t>(given);
          p = end;
        }
      }
    }
  } else if (*p == ',') {
    p++;
  }

  if (!hex_port && starts_with(p, "ttyS")) {
    port = UART_TTYS_PORTS[p[4] == '1'];
    p += 4;
    // The unit character is skipped only when there is one: never past the value's NUL.
    if (*p)
      p++;
  }

  if (*p == ',')
    p++;
  // Nothing consumed reads as 0, as does a baud of 0: both mean the default.
  uint64_t baud = parse_unsigned(p, nullptr, 0);
  if (baud == 0)
    baud = UART_DEFAULT_BAUD;
  if (port != 0)
    uart_setup(port, baud);
}

void setup_from_console() {
  char value[64] = {};
  if (lookup_option_value("console", value, sizeof(value)) <= 0)
    return;
  const char* p;
  if (starts_with(value, "uart8250,io,"))
    p = value + 12;
  else if (starts_with(value, "uart,io,"))
    p = value + 8;
  else
    return;

  const char* end = p;
  uint64_t given = parse_unsigned(p, &end, 0);
  // I/O ports are 16 bits wide: a larger number names no port rather than a truncated one.
  if (given == 0 || given > 0xffff)
    return;
  uint16_t port = static_cast<uint16_t>(given);
  uint64_t baud;
  if (*end == ',') {
    baud = parse_unsigned(end + 1, nullptr, 0);
    if (baud == 0)
      baud = UART_DEFAULT_BAUD;
  } else {
    baud = probe_uart_baud(port);
  }
  uart_setup(port, baud);
}

}  // namespace

uint8_t native_read_byte(uint16_t port) {
  return cpu_inb(port);
}
void native_write_byte(uint8_t value, uint16_t port) {
  cpu_outb(value, port);
}
void native_write_word(uint16_t value, uint16_t port) {
  cpu_outw(value, port);
}

void port_access_install_native() {
  decompressor_state.port_access_table.read_byte = native_read_byte;
  decompressor_state.port_access_table.write_byte = native_write_byte;
  decompressor_state.port_access_table.write_word = native_write_word;
}

uint8_t port_read_byte(uint16_t port) {
  return decompressor_state.port_access_table.read_byte ? decompressor_state.port_access_table.read_byte(port)
                                                        : native_read_byte(port);
}

void port_write_byte(uint8_t value, uint16_t port) {
  if (decompressor_state.port_access_table.write_byte)
    decompressor_state.port_access_table.write_byte(value, port);
  else
    native_write_byte(value, port);
}

void port_write_word(uint16_t value, uint16_t port) {
  if (decompressor_state.port_access_table.write_word)
    decompressor_state.port_access_table.write_word(value, port);
  else
    native_write_word(value, port);
}

void console_print(const char* text) {
  if (!text)
    return;
  if (decompressor_state.early_console_state.serial_port != 0) {
    for (const char* p = text; *p; p++) {
      if (*p == '\n')
        serial_write_byte('\r');
      serial_write_byte(*p);
    }
  }
  vga_print(text);
}

void console_print_number(uint64_t value, unsigned base, int min_digits) {
  if (base < 2 || base > 16)
    return;
  char buffer[79];
  constexpr int MOST_DIGITS = sizeof(buffer) - 1;
  if (min_digits > MOST_DIGITS)
    min_digits = MOST_DIGITS;
  int i = MOST_DIGITS;
  buffer[i] = 0;
  int written = 0;
  for (;;) {
    uint64_t before = value;
    buffer[--i] = "0123456789abcdef"[value % base];
    written++;
    value /= base;
    if (before < base && written >= min_digits)
      break;
  }
  console_print(buffer + i);
}

void console_print_hex(uint64_t value) {
  console_print_number(value, 16, 16);
}

void console_print_decimal(uint64_t value) {
  console_print_number(value, 10, 1);
}

void print_warning(const char* message) {
  console_print("\n\n");
  console_print(message);
  console_print("\n\n");
}

void report_overlapping_copy(const char* message) {
  print_warning(message);
}

void halt_with_message(const char* message) {
  console_print("\n\n");
  console_print(message);
  console_print("\n\n");
  console_print(" -- System halted");
  // An interrupt or NMI wakes a halted CPU; halt it again.
  for (;;)
    cpu_halt();
}

void uart_setup(uint16_t port, uint64_t baud) {
  auto reg = [port](uint16_t offset) { return static_cast<uint16_t>(port + offset); };
  port_write_byte(0x03, reg(UART_LINE_CONTROL));  // 8 data bits, no parity, 1 stop bit
  port_write_byte(0x00, reg(UART_INTERRUPT));
  port_write_byte(0x00, reg(UART_FIFO));
  port_write_byte(0x03, reg(UART_MODEM_CONTROL));  // DTR, RTS
  uint16_t divisor = clamp_divisor(baud);
  uint8_t c = port_read_byte(reg(UART_LINE_CONTROL));
  port_write_byte(static_cast<uint8_t>(c | UART_LINE_CONTROL_DLAB), reg(UART_LINE_CONTROL));
  port_write_byte(static_cast<uint8_t>(divisor & 0xff), reg(UART_DATA));
  port_write_byte(static_cast<uint8_t>(divisor >> 8), reg(UART_INTERRUPT));
  port_write_byte(static_cast<uint8_t>(c & ~UART_LINE_CONTROL_DLAB), reg(UART_LINE_CONTROL));
  decompressor_state.early_console_state.serial_port = port;
}

void setup_serial_console() {
  setup_from_earlyprintk();
  if (decompressor_state.early_console_state.serial_port != 0)
    return;
  setup_from_console();
}
