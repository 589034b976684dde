#include "painters/IconPainters.h"
#include "painters/parts/DesignPens.h"
#include "raster/Rasteriser.h"

namespace imagegen {

// No session: a dark bar struck through by a grey stroke.
void PaintCrossedOutBar(Image& img, int size)
{
    Pen pen = StatusPen(size);
    Fill(img, pen.Rect(1, 6, 15, 10), Rgb(50, 50, 60));
    Fill(img, pen.Rect(2, 7, 14, 9), Rgb(100, 100, 115));
    Fill(img, pen.Capsule({4, 14}, {12, 2}, 1.5), Rgb(90, 90, 90));
    Fill(img, pen.Capsule({4, 14}, {12, 2}, 0.9), Rgb(175, 175, 175));
}

}  // namespace imagegen
