/*
 * Paints a notepad in layers from back to front, making each outline by filling a shape dark and
 * then an inset copy over it. The large drawing goes through the caller's pen with a chosen
 * outline width, while the small one has fixed whole-pixel coordinates. Both take their greys from
 * one colour set, and the order of the fills decides what stays visible.
 */
#include "painters/parts/NotepadDrawing.h"

#include <vector>

#include "raster/Polygon.h"
#include "raster/Rasteriser.h"

namespace imagegen {

namespace {

struct NotepadColours {
    Colour outline = Rgb(80, 80, 80);
    Colour pageLight = Rgb(236, 236, 236);
    Colour pageDark = Rgb(196, 196, 196);
    Colour header = Rgb(150, 150, 150);
    Colour lines = Rgb(128, 128, 128);
    Colour fold = Rgb(168, 168, 168);
    Colour rings = Rgb(64, 64, 64);
};

// Lays three faint copies from largest to smallest; where they overlap the shadow is darkest, and
// it fades outwards.
void DrawShadow(Image& img, const Pen& pen, const std::vector<Pt>& page)
{
    // A soft shadow below and to the right of the page.
    for (int i = 3; i >= 1; --i) {
        Pen sp = pen;
        // The offset goes through L to scale with the picture: for i = 3 and k = 3 it is 5.4
        // pixels across and 7.2 down.
        sp.ox += pen.L(0.6 * i);
        sp.oy += pen.L(0.8 * i);
        Fill(img, sp.Polygon(InsetPolygon(page, -0.25 * i)), Rgb(60, 50, 0, 0.07));
    }
}

}  // namespace

void DrawNotepad(Image& img, const Pen& pen, double outlineUnits, bool shadow)
{
    NotepadColours c;
    // The corners must run clockwise on screen, as InsetPolygon takes its inward side from that
    // order. The edge from (27, 22) to (20, 29) is the cut for the fold.
    const std::vector<Pt> page = {{5, 3}, {27, 3}, {27, 22}, {20, 29}, {5, 29}};
    const double o = outlineUnits;

    // The shadow has to come first so that the page covers its middle.
    if (shadow)
        DrawShadow(img, pen, page);

    Fill(img, pen.Polygon(page), c.outline);
    // Paints are evaluated in pixels, so the gradient's end points need pen.P as well.
    Fill(img, pen.Polygon(InsetPolygon(page, o)),
         LinearGradient(pen.P({5, 3}), c.pageLight, pen.P({27, 29}), c.pageDark));

    // Header strip across the top of the page.
    Fill(img, pen.Rect(5 + o, 3 + o, 27 - o, 8), c.header);
    Fill(img, pen.Rect(5 + o, 8, 27 - o, 8 + o), c.outline);

    // Lines of writing; the last one stops short of the fold.
    for (int row : {12, 16, 20})
        Fill(img, pen.Rect(9, row, 23, row + 1.0), c.lines);
    Fill(img, pen.Rect(9, 24, 17, 25), c.lines);

    // Spiral binding: rings through the top edge.
    for (int x : {9, 13, 17, 21})
        Fill(img, pen.RoundRect(x, 1, x + 2, 6, 1), c.rings);

    // The folded corner: the flap shows its back, outlined.
    const std::vector<Pt> flap = {{20, 22}, {27, 22}, {20, 29}};
    // The flap's slanting edge uses the page's own cut corners, so the two outlines coincide.
    Fill(img, pen.Polygon(flap), c.outline);
    Fill(img, pen.Polygon(InsetPolygon(flap, o)), c.fold);
}

void DrawSmallNotepad(Image& img)
{
    NotepadColours c;
    // The default pen maps units straight to pixels.
    Pen pen;
    const std::vector<Pt> page = {{2, 1}, {14, 1}, {14, 10}, {9, 15}, {2, 15}};
    Fill(img, pen.Polygon(page), c.outline);
    Fill(img, pen.Polygon(InsetPolygon(page, 1)), LinearGradient({2, 1}, c.pageLight, {14, 15}, c.pageDark));
    Fill(img, pen.Rect(3, 2, 13, 4), c.header);
    Fill(img, pen.Rect(3, 4, 13, 5), c.outline);
    for (int row : {7, 9})
        Fill(img, pen.Rect(4, row, 12, row + 1), c.lines);
    // Ends at 8, one pixel short of the flap.
    Fill(img, pen.Rect(4, 11, 8, 12), c.lines);
    for (int x : {4, 7, 10})
        Fill(img, pen.Rect(x, 0, x + 1, 3), c.rings);
    const std::vector<Pt> flap = {{9, 10}, {14, 10}, {9, 15}};
    Fill(img, pen.Polygon(flap), c.outline);
    Fill(img, pen.Polygon(InsetPolygon(flap, 1)), c.fold);
}

}  // namespace imagegen
