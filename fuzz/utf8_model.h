// The fuzz targets' model of how the JSON views write a text that is not UTF-8: every maximal
// part of an ill-formed sequence becomes one U+FFFD, as Unicode recommends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8_model {

// Well-formed UTF-8 by Unicode's table 3-7: the bytes a lead byte allows next.
inline bool continues(uint8_t lead, size_t k, uint8_t b) {
  if (k == 1) {
    if (lead == 0xe0) return b >= 0xa0 && b <= 0xbf;
    if (lead == 0xed) return b >= 0x80 && b <= 0x9f;
    if (lead == 0xf0) return b >= 0x90 && b <= 0xbf;
    if (lead == 0xf4) return b >= 0x80 && b <= 0x8f;
  }
  return b >= 0x80 && b <= 0xbf;
}

inline size_t sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

/// The text as the JSON views give it back.
inline std::string replaced(std::string_view s) {
  static const std::string fffd = "\xef\xbf\xbd";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto lead = static_cast<uint8_t>(s[i]);
    const size_t length = sequence_length(lead);
    if (length == 0) {
      out += fffd;
      ++i;
      continue;
    }
    size_t k = 1;
    while (k < length && i + k < s.size() && continues(lead, k, static_cast<uint8_t>(s[i + k])))
      ++k;
    if (k == length) {
      out.append(s.substr(i, length));
    } else {
      out += fffd;  // the maximal part, the byte that broke it read again
    }
    i += k;
  }
  return out;
}

}  // namespace utf8_model
