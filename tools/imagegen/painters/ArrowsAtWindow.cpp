/*
 * Draws the window first, then two arrows whose tips stop half a unit short of its left edge.
 */
#include "painters/IconPainters.h"
#include "painters/parts/DesignPens.h"
#include "painters/parts/SmallWindow.h"
#include "raster/Rasteriser.h"

namespace imagegen {

// Two green arrows pointing right, at a window.
void PaintArrowsAtWindow(Image& img, int size)
{
    Pen pen = MotifPen(size);
    // The wider 32-pixel design spans 0 to 19 units instead of 16, so it starts further left.
    if (size == 32)
        pen.ox -= 2;
    const double wx = size == 32 ? 9 : 7;
    DrawSmallWindow(img, pen, wx, 2, wx + (size == 32 ? 10 : 9), 14, 2);
    const Colour green = Rgb(0, 140, 20);
    for (double y : {5.0, 11.0}) {
        const double tipX = wx - 0.5;
        Fill(img, pen.Rect(0, y - 1, tipX - 3, y + 1), green);
        // The head overlaps the shaft by half a unit, leaving no seam.
        Fill(img, pen.Polygon({{tipX - 3.5, y - 3}, {tipX, y}, {tipX - 3.5, y + 3}}), green);
    }
}

}  // namespace imagegen
