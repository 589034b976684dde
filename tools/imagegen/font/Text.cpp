/*
 * Lays a string out in cell units, then tells for single pixels whether they are inked. TextShape
 * places the glyphs once and returns a closure that maps a pixel back to cell coordinates, undoes
 * the slant and tries the glyphs in turn. The closure holds pointers to the font's glyphs, so the
 * font must outlive the shape.
 */
#include "font/Text.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "font/SmoothOutline.h"

namespace imagegen {

namespace {

// A glyph and where it starts along the line, in cells.
struct Placed {
    const Glyph* g;
    double u0;
};

using CellTest = std::function<bool(const Glyph&, double, double)>;

double TextWidthCells(const Font& font, std::string_view s, const TextStyle& st)
{
    double w = 0;
    for (size_t i = 0; i < s.size(); ++i)
        w += font.GlyphFor(s[i]).width + (i + 1 < s.size() ? st.spacing : 0);
    return w + st.bold;
}

std::vector<Placed> PlaceGlyphs(const Font& font, std::string_view s, const TextStyle& st)
{
    std::vector<Placed> placed;
    double u = 0;
    for (char c : s) {
        const Glyph& g = font.GlyphFor(c);
        placed.push_back(Placed{&g, u});
        u += g.width + st.spacing;
    }
    return placed;
}

// Square cells, or rounded outlines when the style asks for smoothing.
CellTest MakeCellTest(const std::vector<Placed>& placed, const TextStyle& st)
{
    if (st.smooth <= 0)
        return [](const Glyph& g, double gu, double v) { return g.Cell(int(std::floor(gu)), int(std::floor(v))); };
    // Shared because the returned function can be copied; its copies use the same blurred grids.
    auto outline = std::make_shared<SmoothOutline>(st.smooth);
    for (const Placed& p : placed)
        outline->Add(*p.g);
    return [outline](const Glyph& g, double gu, double v) { return outline->Inside(g, gu, v); };
}

// Whether glyph coordinates (gu, v) are inked, the strokes widened to the
// right by the style's 'bold' cells.
bool InkedCell(const CellTest& cellTest, const Glyph& g, double gu, double v, const TextStyle& style)
{
    if (cellTest(g, gu, v))
        return true;
    if (style.bold > 0) {
        // Samples lie at most half a cell apart: bold 0.6 takes 2 steps, testing 0.3 and 0.6 cells
        // to the left.
        int steps = int(std::ceil(style.bold * 2));
        for (int k = 1; k <= steps; ++k)
            if (cellTest(g, gu - style.bold * k / steps, v))
                return true;
    }
    return false;
}

}  // namespace

double TextWidth(const Font& font, std::string_view s, const TextStyle& st)
{
    // The slant adds its shift at full height: 0.25 at scale 2 adds 6 pixels.
    return TextWidthCells(font, s, st) * st.scale + st.slant * capRows * st.scale;
}

Shape TextShape(const Font& font, std::string_view s, double x, double baseline, const TextStyle& st)
{
    std::vector<Placed> placed = PlaceGlyphs(font, s, st);
    const double top = baseline - capRows * st.scale;
    CellTest cellTest = MakeCellTest(placed, st);
    double widthPx = TextWidth(font, s, st);
    TextStyle style = st;
    return Shape{[=](double px, double py) {
                     double v = (py - top) / style.scale;
                     if (v < -1 || v > capRows + 1)
                         return false;
                     // Undoes the italic shift, which is zero on the base line and grows with
                     // height: slant 0.25 moves a point 8 pixels up by 2.
                     double uu = (px - x - style.slant * (baseline - py)) / style.scale;
                     for (const Placed& p : placed) {
                         double gu = uu - p.u0;
                         // Cheap rejection before the ink test. Neighbouring ranges can overlap,
                         // so a miss goes on to the next glyph.
                         if (gu < -2 || gu > p.g->width + style.bold + 2)
                             continue;
                         if (InkedCell(cellTest, *p.g, gu, v, style))
                             return true;
                     }
                     return false;
                 },
                 Box{x - 2 * style.scale, top - 2 * style.scale, x + widthPx + 2 * style.scale,
                     baseline + 2 * style.scale}};
}

}  // namespace imagegen
