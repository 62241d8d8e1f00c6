#pragma once
// Flattened devicetree blobs as bytes: a header, an empty memory-reservation block, the
// structure block as written and the strings block. Every header field can be overridden and any
// token or word written raw, so a test changes just the part under test.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct devicetree_builder {
  std::vector<uint32_t> structure;  // words in host order, written big-endian
  std::string strings;

  // Header fields that, when set, replace the value build() computes.
  struct header_fields {
    std::optional<uint32_t> magic, totalsize, off_dt_struct, off_dt_strings, size_dt_strings, size_dt_struct;
  } header;

  devicetree_builder& begin_node(std::string_view name);
  devicetree_builder& end_node();
  devicetree_builder& nop();
  devicetree_builder& word(uint32_t value);
  // A property whose name goes into the strings block (once per name).
  devicetree_builder& prop(std::string_view name, std::string_view value);
  // A property with the length and name offset as given and the value bytes padded to words.
  devicetree_builder& prop_raw(uint32_t length, uint32_t name_offset, std::string_view value);
  // The offset of name in the strings block, added when missing.
  uint32_t name_offset(std::string_view name);

  std::vector<uint8_t> build() const;
};

// A valid blob: the root node with "model" and then "compatible" holding `compatible` (a list
// of NUL-separated strings, its last NUL included), a child node, the end.
devicetree_builder devicetree_default(std::string_view compatible = std::string_view{"acme,board-a\0acme,soc", 22});

// The bytes copied to `misalign` bytes past a 16-aligned address inside storage, which must
// outlive the result.
std::span<uint8_t> devicetree_place(std::vector<uint8_t>& storage, std::span<const uint8_t> blob, size_t misalign);
