/*
 * Builds a monitor from nested rectangles, each fill covering the inside of the one before, so the
 * order of the calls makes the borders.
 */
#include "painters/parts/Computer.h"

#include "raster/Rasteriser.h"

namespace imagegen {

void DrawComputer(Image& img, const Pen& pen, double x0, double y0, double w, double h)
{
    const Colour frame = Rgb(60, 60, 60);
    const Colour body = Rgb(210, 210, 200);
    Fill(img, pen.Rect(x0, y0, x0 + w, y0 + h), frame);
    Fill(img, pen.Rect(x0 + 1, y0 + 1, x0 + w - 1, y0 + h - 1), body);
    Fill(img, pen.Rect(x0 + 2, y0 + 2, x0 + w - 2, y0 + h - 2),
         LinearGradient(pen.P({x0, y0}), Rgb(60, 170, 255), pen.P({x0 + w, y0 + h}), Rgb(0, 70, 170)));
    // With x0 = 0 and w = 9 this is 4.5, so at one pixel per unit the stand's sides are
    // half-covered pixels.
    double cx = x0 + w / 2;
    Fill(img, pen.Rect(cx - 1, y0 + h, cx + 1, y0 + h + 1), frame);
    Fill(img, pen.Rect(cx - 3, y0 + h + 1, cx + 3, y0 + h + 3), frame);
    // Covers the foot's upper row only, leaving frame colour at both ends and beneath.
    Fill(img, pen.Rect(cx - 2, y0 + h + 1, cx + 2, y0 + h + 2), body);
}

}  // namespace imagegen
