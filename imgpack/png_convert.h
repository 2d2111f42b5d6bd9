// The rows libpng gives, converted to the archive's 5-5-5 values: each
// channel to 5 bits, bit 15 from alpha, a palette's indexes looked up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imgpack/png_state.h"

namespace imgunpack::pack {

// The value of each palette index, made once the palette and sBIT are
// known.
void MakePaletteValues(TState& s);

// One row as libpng gave it (`count` pixels of the state's channels and
// depth) as 5-5-5 values, every `step`-th of `out`. False at a palette
// index past the palette.
bool Convert(TState& s, const std::uint8_t* in, std::size_t count, std::uint16_t* out,
             std::size_t step);

// `count` 5-5-5 values as the archive holds them, low byte first.
void PutLittleEndian(const std::uint16_t* values, std::size_t count, std::byte* out);

}  // namespace imgunpack::pack
