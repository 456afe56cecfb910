// Colour maps of the toolbox's pictures: a value's place on the scale (0 to 1) to a colour.
#pragma once

#include <cstdint>
#include <string>

namespace kirva_cli {

struct Rgb {
    uint8_t r, g, b;
};

enum class Colormap { Viridis, Magma };

// Colour at `fraction` of the scale; below 0 (or NaN) the first colour, from 1 the last.
// With `levels` below 256 the scale has that many steps (fewer colours, smaller pictures).
Rgb lookup(Colormap map, double fraction, int levels = 256);

// "viridis" or "magma"; false for any other name.
bool parse_colormap(const std::string& name, Colormap& map);

}  // namespace kirva_cli
