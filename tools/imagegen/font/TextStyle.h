// How a text is drawn from the bitmap font.
#pragma once

namespace imagegen {

struct TextStyle {
    double scale = 1;    // pixels per font cell
    double slant = 0;    // italic: horizontal shift per unit of height
    double bold = 0;     // extra stroke width, in cells
    double smooth = 0;   // rounding of the cell outlines (Gaussian sigma, cells); 0 = square cells
    double spacing = 1;  // gap between letters, in cells
};

}  // namespace imagegen
