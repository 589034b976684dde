/*
 * Lays a dark rectangle and paints the title bar and client area inside it, leaving one unit of
 * frame.
 */
#include "painters/parts/SmallWindow.h"

#include "raster/Rasteriser.h"

namespace imagegen {

void DrawSmallWindow(Image& img, const Pen& pen, double x0, double y0, double x1, double y1, double title)
{
    Fill(img, pen.Rect(x0, y0, x1, y1), Rgb(40, 40, 40));
    Fill(img, pen.Rect(x0 + 1, y0 + 1, x1 - 1, y0 + 1 + title),
         LinearGradient(pen.P({x0, 0}), Rgb(0, 0, 150), pen.P({x1, 0}), Rgb(70, 140, 255)));
    // With y0 = 5, y1 = 15 and title = 2, the bar spans 6 to 8 and this area 8 to 14.
    Fill(img, pen.Rect(x0 + 1, y0 + 1 + title, x1 - 1, y1 - 1), Rgb(255, 255, 255));
}

}  // namespace imagegen
