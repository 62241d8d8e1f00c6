/*
 * Exercises the early console, which sends text to a serial port, to VGA text memory, or to both,
 * depending on what the shared decompressor_state holds. The tests set that state directly or
 * through a command line, print, and then compare the recorded port writes, the simulated screen
 * and the cursor kept in the boot page. Port traffic passes through a replaceable access table,
 * which one test swaps out. Loops over several cases clear the recorded writes before each one,
 * because the log keeps growing within a test.
 */
#include "kernel/decompressor/console.h"

#include <cstring>
#include <string>
#include <vector>

#include "kernel/decompressor/decompressor-state.h"
#include "test/unit/kernel/kernel-test-env.h"

namespace {

class console : public kernel_test {
 protected:
  // The divisor of the last latch programming of a UART, -1 when it was never programmed.
  int programmed_divisor(uint16_t port) const {
    int divisor = -1;
    const auto& w = cpu.writes;
    // Looks for three writes in a row: line control with DLAB set, then the low and the high
    // divisor byte. Later matches replace earlier ones. Writing i + 2 on the left keeps the bound
    // from wrapping when the log is empty. A low byte of 0x80 and a high byte of 0x01 give 384.
    for (size_t i = 0; i + 2 < w.size(); i++)
      if (w[i].port == port + UART_LINE_CONTROL && (w[i].value & UART_LINE_CONTROL_DLAB) &&
          w[i + 1].port == port + UART_DATA && w[i + 2].port == port + UART_INTERRUPT)
        divisor = w[i + 2].value << 8 | w[i + 1].value;
    return divisor;
  }
};

// A text screen in simulated VGA memory, every cell '.' with attribute 0x07 unless set.
class vga : public kernel_test {
 protected:
  static constexpr uint64_t TEXT_MEMORY = 0xb8000;
  std::vector<uint8_t> screen;

  // A cell takes two bytes, character then attribute, so 80 x 25 needs 4000. A nonzero bytes
  // overrides that size, which lets a test claim a large grid without allocating all of it.
  void use_screen(int columns, int lines, size_t bytes = 0) {
    screen.assign(bytes ? bytes : static_cast<size_t>(2 * columns * lines), 0);
    for (size_t i = 0; i < screen.size(); i += 2) {
      screen[i] = '.';
      screen[i + 1] = 0x07;
    }
    // The mapping points into the vector's storage, so screen must not be resized or reassigned
    // afterwards without mapping it again.
    memory.map(TEXT_MEMORY, screen.data(), screen.size());
    decompressor_state.early_console_state.text_memory = TEXT_MEMORY;
    decompressor_state.early_console_state.crt_index_port = 0x3d4;
    decompressor_state.early_console_state.text_columns = columns;
    decompressor_state.early_console_state.text_lines = lines;
  }
  // Picks out the character bytes only. It uses the column count in the state, so changing that
  // count after use_screen changes which cells make up a row.
  std::string row(int y) const {
    std::string text;
    int columns = decompressor_state.early_console_state.text_columns;
    for (int x = 0; x < columns; x++)
      text.push_back(static_cast<char>(screen[2 * static_cast<size_t>(y * columns + x)]));
    return text;
  }
  // CRT registers 14 and 15 take the high and low byte of the cell index, each chosen through
  // 0x3d4 and written through 0x3d5. Cell 1999, the last of 80 x 25, is sent as 0x07 and 0xcf.
  std::vector<port_write> cursor_writes(unsigned position) const {
    return {{0x3d4, 14, 1},
            {0x3d5, static_cast<uint16_t>((position >> 8) & 0xff), 1},
            {0x3d4, 15, 1},
            {0x3d5, static_cast<uint16_t>(position & 0xff), 1}};
  }
};

TEST_F(console, uart_setup_programs_the_registers_in_order) {
  cpu.port_value[COM1 + UART_LINE_CONTROL] = 0x03;
  uart_setup(COM1, 115200);
  // The order matters because 0x3f8 and 0x3f9 hold the divisor only while DLAB is set. Line
  // control therefore goes to 0x83 before the two divisor bytes and back to 0x03 after them;
  // otherwise later output would change the baud rate instead of being sent.
  std::vector<port_write> want = {
      {0x3fb, 0x03, 1}, {0x3f9, 0x00, 1}, {0x3fa, 0x00, 1}, {0x3fc, 0x03, 1},
      {0x3fb, 0x83, 1}, {0x3f8, 0x01, 1}, {0x3f9, 0x00, 1}, {0x3fb, 0x03, 1},
  };
  EXPECT_EQ(cpu.writes, want);
  EXPECT_EQ(cpu.port_reads[COM1 + UART_LINE_CONTROL], 1u);
  EXPECT_EQ(decompressor_state.early_console_state.serial_port, COM1);
}

TEST_F(console, uart_divisor_stays_within_the_latch_and_is_never_0) {
  struct baud_case {
    uint64_t baud;
    int divisor;
  };
  // The divisor is 115200 / baud: 9600 gives 12 and 300 gives 384. At 230400 the division gives 0
  // and is raised to 1, and at 1 baud the 115200 does not fit 16 bits and is cut to 0xffff.
  const baud_case cases[] = {
      {115200, 1},
      {57600, 2},
      {38400, 3},
      {9600, 12},
      {300, 384},
      {230400, 1},  // faster than the UART: its fastest rate, not a divisor of 0
      {uint64_t{1} << 40, 1},
      {0, 12},      // no rate: the default
      {1, 0xffff},  // slower than the latch can hold: its slowest rate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    cpu.writes.clear();
    uart_setup(0x2f8, c.baud);
    EXPECT_EQ(programmed_divisor(0x2f8), c.divisor);
  }
}

TEST_F(console, serial_console_comes_from_earlyprintk_or_console) {
  struct serial_case {
    const char* line;
    int port;  // 0: no UART programmed
    int divisor;
  };
  // Numbers may be decimal or hex: 760 is port 0x2f8 and 0x1c200 is 115200 baud. 0x10000 does not
  // fit a 16-bit port; after earlyprintk it is read as 65536 baud, for which 115200 / 65536 rounds
  // down to 1, while console=uart rejects it. When both options name a UART, earlyprintk wins.
  const serial_case cases[] = {
      {"earlyprintk=serial", 0x3f8, 12},
      {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
      {"earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
      {"earlyprintk=ttyS0,38400", 0x3f8, 3},
      {"earlyprintk=,ttyS1,19200", 0x2f8, 6},
      {"earlyprintk=ttyS1", 0x2f8, 12},
      {"earlyprintk=ttyS2", 0x3f8, 12},
      {"earlyprintk=ttyS", 0x3f8, 12},
      {"earlyprintk=serial,0x", 0x3f8, 12},
      {"earlyprintk=serial,0x0,19200", 0x3f8, 12},  // hex branch: no ttyS step, baud text is "0x0..."
      {"earlyprintk=serial,0x10000", 0x3f8, 1},     // no port: the number is read as the baud
      {"earlyprintk=serial,ttyS0,0x1c200", 0x3f8, 1},
      {"earlyprintk=serial,ttyS0,0", 0x3f8, 12},
      {"earlyprintk=vga", 0, -1},
      {"earlyprintk=", 0, -1},
      {"earlyprintk=vga console=uart,io,0x2f8,19200", 0x2f8, 6},
      {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
      {"console=uart,io,0x2f8,0", 0x2f8, 12},
      {"console=uart,io,760,9600", 0x2f8, 12},
      {"console=uart,io,0x10000,9600", 0, -1},
      {"console=uart,io,0", 0, -1},
      {"console=ttyS0,115200", 0, -1},
      {"earlyprintk=serial,ttyS1 console=uart,io,0x3f8,115200", 0x2f8, 12},
      {"quiet", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    cpu.writes.clear();
    // The state outlives each pass, so without this reset a line that sets up no UART would still
    // show the port of the case before it.
    decompressor_state.early_console_state.serial_port = 0;
    set_cmdline(c.line);
    setup_serial_console();
    EXPECT_EQ(decompressor_state.early_console_state.serial_port, c.port);
    if (c.port == 0) {
      EXPECT_TRUE(cpu.writes.empty());
      continue;
    }
    EXPECT_EQ(programmed_divisor(static_cast<uint16_t>(c.port)), c.divisor);
    // A UART has eight registers, so a write outside port to port + 7 would mean that some other
    // device was touched.
    for (const port_write& w : cpu.writes)
      EXPECT_TRUE(w.port >= c.port && w.port < c.port + 8) << w.port;
  }
}

TEST_F(console, console_without_a_baud_keeps_the_programmed_divisor) {
  set_cmdline("console=uart,io,0x2f8");
  // The simulated port returns these values whether or not DLAB is set. The probe reads 6 from the
  // latch, takes it as 115200 / 6 = 19200 baud, and the set-up turns that back into a divisor of
  // 6.
  cpu.port_value[0x2fb] = 0x03;
  cpu.port_value[0x2f8] = 0x06;  // divisor latch low, 19200 baud
  cpu.port_value[0x2f9] = 0x00;
  setup_serial_console();
  EXPECT_EQ(decompressor_state.early_console_state.serial_port, 0x2f8);
  EXPECT_EQ(programmed_divisor(0x2f8), 6);
  // The probe restores the line control it found before the set-up starts.
  ASSERT_GE(cpu.writes.size(), 2u);
  EXPECT_EQ(cpu.writes[0], (port_write{0x2fb, 0x83, 1}));
  EXPECT_EQ(cpu.writes[1], (port_write{0x2fb, 0x03, 1}));
}

// A latch of 0 cannot be turned into a rate, since 115200 would be divided by it. The default of
// 9600 baud, divisor 12, is used instead.
TEST_F(console, a_probed_divisor_of_0_gives_the_default_baud) {
  set_cmdline("console=uart,io,0x2f8");
  cpu.port_value[0x2f8] = 0;
  cpu.port_value[0x2f9] = 0;
  setup_serial_console();
  EXPECT_EQ(programmed_divisor(0x2f8), 12);
}

TEST_F(console, serial_output_sends_cr_before_lf_after_polling_the_transmitter) {
  use_serial();
  // The first two status reads report a busy transmitter, and 0x60 includes the transmitter-empty
  // bit. Four bytes go out, counting the added carriage return: the first costs three reads and
  // the other three one each.
  cpu.port_read_queue[COM1 + UART_LINE_STATUS] = {0x00, 0x00, 0x60};
  console_print("a\nb");
  EXPECT_EQ(serial_text(), "a\r\nb");
  EXPECT_EQ(cpu.port_reads[COM1 + UART_LINE_STATUS], 3u + 3u);  // two busy polls, then one per byte
  // One pause for each busy poll, and none once the transmitter is ready.
  EXPECT_EQ(cpu.pauses, 2u);
}

// The status never shows ready here, so the wait ends after UART_POLL_LIMIT reads and the byte is
// sent regardless. A dead or absent UART can slow the boot but not hang it.
TEST_F(console, a_transmitter_that_never_drains_costs_a_bounded_wait_and_the_byte_goes_out) {
  use_serial();
  cpu.port_value[COM1 + UART_LINE_STATUS] = 0x00;
  console_print("x");
  EXPECT_EQ(serial_text(), "x");
  EXPECT_EQ(cpu.port_reads[COM1 + UART_LINE_STATUS], UART_POLL_LIMIT);
}

TEST_F(console, port_access_goes_through_the_installed_table) {
  port_access_install_native();
  EXPECT_EQ(decompressor_state.port_access_table.read_byte, native_read_byte);
  EXPECT_EQ(decompressor_state.port_access_table.write_byte, native_write_byte);
  EXPECT_EQ(decompressor_state.port_access_table.write_word, native_write_word);
  // The value comes first and the port second. The recorded width of 2 shows that it went out as
  // one word, not as two bytes.
  port_write_word(0x1234, 0x80);
  EXPECT_EQ(cpu.writes, (std::vector<port_write>{{0x80, 0x1234, 2}}));

  // A replaced table (a TDX guest's) sees every access; the CPU sees none.
  static std::vector<port_write> routed;
  routed.clear();
  // Reports an empty transmitter at once, so the output does not poll up to its limit.
  decompressor_state.port_access_table.read_byte = [](uint16_t) -> uint8_t { return UART_LINE_STATUS_THR_EMPTY; };
  decompressor_state.port_access_table.write_byte = [](uint8_t v, uint16_t p) { routed.push_back({p, v, 1}); };
  cpu.writes.clear();
  decompressor_state.early_console_state.serial_port = COM1;
  console_print("ok");
  EXPECT_TRUE(cpu.writes.empty());
  EXPECT_EQ(routed, (std::vector<port_write>{{COM1, 'o', 1}, {COM1, 'k', 1}}));
}

TEST_F(console, number_printers_pad_and_use_lower_case) {
  use_serial();
  struct number_case {
    uint64_t value;
    unsigned base;
    int digits;
    std::string text;
  };
  // The digits field is a minimum width, so longer numbers are not cut, and zero still prints one
  // digit when the width is 0. The request for 100 digits stops at 78 characters, which with the
  // terminator fill the 79-byte buffer.
  const number_case cases[] = {
      {5, 10, 3, "005"},
      {0, 10, 1, "0"},
      {0, 10, 0, "0"},
      {0xabcdef, 16, 1, "abcdef"},
      {18446744073709551615u, 10, 1, "18446744073709551615"},
      {18446744073709551615u, 2, 1, std::string(64, '1')},
      {7, 8, 100, std::string(77, '0') + "7"},  // at most what the 79-byte buffer holds
      {5, 1, 1, ""},
      {5, 17, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cpu.writes.clear();
    console_print_number(c.value, c.base, c.digits);
    EXPECT_EQ(serial_text(), c.text);
  }
  cpu.writes.clear();
  // The hex printer pads to all 16 digits of a 64-bit value, while the decimal one adds no
  // padding.
  console_print_hex(0x1234);
  console_print(" ");
  console_print_decimal(42);
  EXPECT_EQ(serial_text(), "0000000000001234 42");
}

TEST_F(console, warning_is_framed_by_blank_lines_and_returns) {
  use_serial();
  print_warning("Something odd");
  EXPECT_EQ(serial_text(), "\r\n\r\nSomething odd\r\n\r\n");
}

TEST_F(console, fatal_error_is_framed_and_halts) {
  // The exit check runs the call in a child process, whose recorded writes are lost to this one.
  // The pattern is matched against the child's stderr, so the serial text has to be mirrored
  // there.
  use_mirrored_serial();
  EXPECT_EXIT(halt_with_message("ZSTD-compressed data is corrupt"), testing::ExitedWithCode(SIM_HALT_EXIT),
              "^\r\n\r\nZSTD-compressed data is corrupt\r\n\r\n -- System halted$");
}

TEST_F(vga, text_goes_into_character_bytes_and_the_cursor_back_into_the_page) {
  use_screen(80, 25);
  page.display.cursor_column = 3;
  page.display.cursor_row = 2;
  console_print("hi\nyo");
  EXPECT_EQ(row(2).substr(0, 6), "...hi.");
  EXPECT_EQ(row(3).substr(0, 3), "yo.");
  // The attribute is the odd byte of a cell, here that of row 2, column 3, where the h was
  // written.
  EXPECT_EQ(screen[2 * (2 * 80 + 3) + 1], 0x07);  // attributes are not touched
  EXPECT_EQ(page.display.cursor_column, 2);
  EXPECT_EQ(page.display.cursor_row, 3);
  // The log must match exactly, so the hardware cursor is set once per print and not once per
  // character, and no serial port is used.
  EXPECT_EQ(cpu.writes, cursor_writes(3 * 80 + 2));
}

// The wrap happens as soon as the last column is filled, not when the next character arrives, so
// the stored column stays below the width.
TEST_F(vga, text_ending_at_the_last_column_moves_the_cursor_to_the_next_row) {
  use_screen(4, 3);
  console_print("abcd");
  EXPECT_EQ(row(0), "abcd");
  EXPECT_EQ(page.display.cursor_column, 0);
  EXPECT_EQ(page.display.cursor_row, 1);
}

TEST_F(vga, a_line_break_on_the_last_row_scrolls_and_blanks_that_row) {
  use_screen(4, 3);
  for (size_t i = 0; i < screen.size(); i += 2) {
    // A row is 4 cells of 2 bytes, so i / 8 is its number: the rows hold a, b and c with
    // attributes 0x10, 0x11 and 0x12.
    screen[i] = static_cast<uint8_t>('a' + i / 8);  // one letter per row
    screen[i + 1] = static_cast<uint8_t>(0x10 + i / 8);
  }
  page.display.cursor_column = 2;
  page.display.cursor_row = 2;
  // The line break would lead to row 3 of a three-row screen, so the rows move up by one and the
  // cursor stays on row 2. The freed row is filled with spaces before the z is written.
  console_print("\nz");
  EXPECT_EQ(row(0), "bbbb");
  EXPECT_EQ(row(1), "cccc");
  EXPECT_EQ(row(2), "z   ");
  for (size_t x = 0; x < 4; x++)
    EXPECT_EQ(screen[2 * (2 * 4 + x) + 1], 0x12) << x;  // the last row keeps its attributes
  EXPECT_EQ(page.display.cursor_column, 1);
  EXPECT_EQ(page.display.cursor_row, 2);
}

// The cursor comes from the boot page and may not fit the screen. It has to be limited before it
// is used as an index: column 200 becomes 79 and row 100 becomes 24, and the corrected values are
// written back.
TEST_F(vga, a_cursor_outside_the_screen_is_clamped) {
  use_screen(80, 25);
  page.display.cursor_column = 200;
  page.display.cursor_row = 100;
  console_print("");
  EXPECT_EQ(page.display.cursor_column, 79);
  EXPECT_EQ(page.display.cursor_row, 24);
  EXPECT_EQ(cpu.writes, cursor_writes(24 * 80 + 79));
}

TEST_F(vga, a_screen_larger_than_the_text_window_is_clamped_to_it) {
  // 255 x 255 cells would run far past the 32 KiB window; only whole rows inside it are used.
  constexpr size_t GUARD = 4096;
  use_screen(255, 255, VGA_TEXT_WINDOW_BYTES + GUARD);
  std::memset(screen.data() + VGA_TEXT_WINDOW_BYTES, 0xee, GUARD);
  // use_screen mapped the whole buffer, guard included. Mapping only the window again leaves the
  // guard bytes in the vector but outside simulated memory.
  memory.windows.clear();
  memory.map(TEXT_MEMORY, screen.data(), VGA_TEXT_WINDOW_BYTES);
  page.display.cursor_row = 250;
  // 300 characters overrun a 255-column row, and the 100 line breaks then force repeated
  // scrolling, so plain writes, wrapping and row moves all happen close to the end of the window.
  std::string text(300, 'x');
  text += std::string(100, '\n');
  console_print(text.c_str());
  // A row takes 510 bytes, so 32768 / 510 gives 64 whole rows. The starting row of 250 is cut to
  // 63, and the 128 bytes left over belong to no row.
  constexpr int LINES = VGA_TEXT_WINDOW_BYTES / (2 * 255);
  EXPECT_EQ(page.display.cursor_row, LINES - 1);
  for (size_t i = VGA_TEXT_WINDOW_BYTES; i < screen.size(); i++)
    ASSERT_EQ(screen[i], 0xee) << i;

  decompressor_state.early_console_state.text_columns = 1000;  // wider than a page byte can address
  // The width of 1000 is cut to 255, which makes 254 the last column and keeps the cursor within
  // the byte that stores it.
  page.display.cursor_column = 255;
  console_print("");
  EXPECT_EQ(page.display.cursor_column, 254);
}

TEST_F(vga, no_text_screen_means_no_vga_output) {
  use_screen(80, 25);
  // A line count of 0 turns the VGA path off even though the address and columns remain set. The
  // page's cursor and the CRT ports must then stay untouched as well.
  decompressor_state.early_console_state.text_lines = 0;
  page.display.cursor_column = 7;
  console_print("hello\n");
  EXPECT_EQ(row(0).substr(0, 5), ".....");
  EXPECT_EQ(page.display.cursor_column, 7);
  EXPECT_TRUE(cpu.writes.empty());
}

}  // namespace
