// The image's trailing check value: CRC-32 with the reflected polynomial
// 0xEDB88320, register preset to 0xFFFFFFFF and no final complement. Run over
// the whole file, stored value included, the register ends at 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mkimage {

inline uint32_t image_crc_update(uint32_t reg, const uint8_t* p, size_t n) {
  static const auto table = [] {
    struct T { uint32_t v[256]; } t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  for (size_t i = 0; i < n; ++i) reg = table.v[(reg ^ p[i]) & 0xff] ^ (reg >> 8);
  return reg;
}

constexpr uint32_t kImageCrcInit = 0xFFFFFFFFu;

inline uint32_t image_crc(const uint8_t* p, size_t n) { return image_crc_update(kImageCrcInit, p, n); }

}  // namespace mkimage
