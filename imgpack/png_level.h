// How hard imgpack compresses the PNG files it writes (--png-level).
#pragma once

#include <optional>
#include <string_view>

namespace imgunpack::pack {

enum class TPngLevel { kFast, kBalanced, kSmall };

// The words --png-level takes, in the order --help names them.
inline constexpr std::string_view kPngLevelWords[3] = {"fast", "balanced", "small"};

inline std::optional<TPngLevel> PngLevelNamed(std::string_view word) {
  for (int k = 0; k < 3; ++k) {
    if (word == kPngLevelWords[k]) return static_cast<TPngLevel>(k);
  }
  return std::nullopt;
}

}  // namespace imgunpack::pack
