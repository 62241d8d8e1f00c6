// The placement's state and the command-line grammar that lowers its limit and adds ranges to
// avoid.

#include "kernel/decompressor/placement-limits.h"

#include <cstddef>

#include "kernel/decompressor/cmdline.h"
#include "kernel/decompressor/console.h"
#include "kernel/decompressor/string-lib.h"

placement_state placement;

namespace {

void lower_limit(uint64_t size) {
  if (size != 0 && size < placement.placement_limit)
    placement.placement_limit = size;
}

bool item_is(const char* item, const char* word) {
  size_t n = boot_strlen(word);
  return boot_strncmp(item, word, n) == 0 && (item[n] == 0 || item[n] == ',');
}

// One comma-separated memmap= list. Usable memory ("@") adds nothing; reserved kinds with a
// start add a range to avoid; everything else with a size is a limit.
void parse_memmap_list(const char* list) {
  for (const char* item = list;;) {
    if (item_is(item, "exactmap")) {
      if (placement.memmap_range_count >= MEMMAP_RANGE_MAX)
        placement.memmap_overflow = 1;
      return;
    }
    const char* end = nullptr;
    uint64_t size = parse_size(item, &end);
    if (end == item) {
      if (placement.memmap_range_count >= MEMMAP_RANGE_MAX)
        placement.memmap_overflow = 1;
      return;
    }
    char kind = *end;
    if (kind == '#' || kind == '$' || kind == '!') {
      uint64_t start = parse_size(end + 1, nullptr);
      if (start != 0) {
        placement.avoid[AVOID_MEMMAP_FIRST + placement.memmap_range_count] = {start, size};
        placement.memmap_range_count++;
      } else {
        lower_limit(size);
      }
    } else if (kind != '@') {
      lower_limit(size);
    }

    const char* comma = boot_strchr(end, ',');
    if (!comma)
      return;
    if (placement.memmap_range_count >= MEMMAP_RANGE_MAX) {
      // A range that cannot be stored could lie under any slot.
      placement.memmap_overflow = 1;
      return;
    }
    item = comma + 1;
  }
}

void parse_hugepages(const char* param, const char* value) {
  if (boot_strcmp(param, "hugepagesz") == 0) {
    if (parse_size(value, nullptr) == GIGANTIC_PAGE_SIZE) {
      if (placement.gigantic_page_size_set)
        print_warning("Repeatedly set hugeTLB page size of 1G!\n");
      placement.gigantic_page_size_set = 1;
    } else {
      placement.gigantic_page_size_set = 0;
    }
  } else if (boot_strcmp(param, "hugepages") == 0 && placement.gigantic_page_size_set) {
    if (parse_unsigned_strict(value, 0, &placement.gigantic_pages_wanted) != 0)
      print_warning("Failed to parse hugepages= boot parameter\n");
  }
}

}  // namespace

void parse_placement_options(char* cmdline) {
  for (char* p = cmdline; *p;) {
    char* param = nullptr;
    char* value = nullptr;
    p = split_next_option(p, &param, &value);
    if (!value) {
      // What follows belongs to the kernel proper's init.
      if (boot_strcmp(param, "--") == 0)
        return;
      continue;
    }
    if (boot_strcmp(param, "memmap") == 0) {
      if (placement.memmap_range_count < MEMMAP_RANGE_MAX)
        parse_memmap_list(value);
    } else if (boot_strstr(param, "hugepages")) {
      parse_hugepages(param, value);
    } else if (boot_strcmp(param, "mem") == 0) {
      if (boot_strcmp(value, "nopentium") == 0)
        continue;
      uint64_t size = parse_size(value, nullptr);
      if (size == 0)
        return;
      lower_limit(size);
    }
  }
}
