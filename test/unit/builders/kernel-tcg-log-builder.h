// Builds firmware event logs: the specification-identifier event (TCG 1.2 layout) that opens a
// crypto-agile log, crypto-agile events, and TCG 1.2 events.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct tcg_algorithm {
  uint16_t id;
  uint16_t digest_size;
};
inline constexpr tcg_algorithm TCG_SHA1{0x0004, 20};
inline constexpr tcg_algorithm TCG_SHA256{0x000b, 32};

// PCR 0, EV_NO_ACTION, zero digest, "Spec ID Event03" and the algorithm list.
std::vector<uint8_t> tcg_spec_id_event(const std::vector<tcg_algorithm>& algorithms);
// One digest per algorithm given (each filled with the fill byte), then the event data.
std::vector<uint8_t> tcg_crypto_agile_event(uint32_t pcr, uint32_t type, const std::vector<tcg_algorithm>& digests,
                                            const std::vector<uint8_t>& data, uint8_t fill = 0x11);
// PCR index, type, a SHA-1 digest of fill bytes, the data.
std::vector<uint8_t> tcg_1_2_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data, uint8_t fill = 0x22);
