#pragma once
// The decompressor's own output: a 16550 UART and the VGA text screen, the table every port
// access goes through, and the two message shapes (a warning that returns, a fatal halt).

#include <cstdint>

uint8_t native_read_byte(uint16_t port);
void native_write_byte(uint8_t value, uint16_t port);
void native_write_word(uint16_t value, uint16_t port);
void port_access_install_native();

// Port access through the table; an entry that was never installed uses the native routine.
uint8_t port_read_byte(uint16_t port);
void port_write_byte(uint8_t value, uint16_t port);
void port_write_word(uint16_t value, uint16_t port);

// UART register offsets from the base port.
inline constexpr uint16_t UART_DATA = 0;       // transmit holding / divisor latch low
inline constexpr uint16_t UART_INTERRUPT = 1;  // interrupt enable / divisor latch high
inline constexpr uint16_t UART_FIFO = 2;
inline constexpr uint16_t UART_LINE_CONTROL = 3;
inline constexpr uint16_t UART_MODEM_CONTROL = 4;
inline constexpr uint16_t UART_LINE_STATUS = 5;
inline constexpr uint8_t UART_LINE_CONTROL_DLAB = 0x80;
inline constexpr uint8_t UART_LINE_STATUS_THR_EMPTY = 0x20;
inline constexpr uint32_t UART_BASE_BAUD = 115200;
inline constexpr uint32_t UART_DEFAULT_BAUD = 9600;
inline constexpr uint32_t UART_POLL_LIMIT = 0xffff;

// The VGA text window (0xb0000 or 0xb8000 onwards) is 32 KiB: two bytes per cell.
inline constexpr uint32_t VGA_TEXT_WINDOW_BYTES = 0x8000;

// NUL-terminated 8-bit text to the serial console ('\n' sent as CR LF) and the VGA screen; the
// cursor is taken from and written back to the active boot parameter page.
void console_print(const char* text);
// Base 2 to 16, lower-case digits, left-padded with '0' to at least min_digits.
void console_print_number(uint64_t value, unsigned base, int min_digits);
void console_print_hex(uint64_t value);      // 16 hex digits
void console_print_decimal(uint64_t value);  // at least one digit

// "\n\n", the message, "\n\n"; returns.
void print_warning(const char* message);
// The same framing, then " -- System halted", then halts for ever.
[[noreturn]] void halt_with_message(const char* message);

// Programs one UART (8N1, no interrupts, no FIFO, DTR and RTS) and makes it the serial console.
// The divisor is kept within 1..0xffff, so a baud above 115200 runs at 115200 and a baud of 0
// at 9600.
void uart_setup(uint16_t port, uint64_t baud);
// Sets up the serial console from "earlyprintk", else from "console", of the command line.
void setup_serial_console();
