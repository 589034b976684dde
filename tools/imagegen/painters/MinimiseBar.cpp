#include "painters/IconPainters.h"
#include "painters/parts/DesignPens.h"
#include "raster/Rasteriser.h"

namespace imagegen {

// A blue bar low in the picture, like a window's minimise button.
void PaintMinimiseBar(Image& img, int size)
{
    Pen pen = MotifPen(size);
    const Colour dark = Rgb(0, 0, 128);
    Fill(img, pen.RoundRect(2, 10, 14, 14, 1), dark);
    Fill(img, pen.Rect(3, 11, 13, 13), LinearGradient(pen.P({0, 11}), Rgb(80, 120, 255), pen.P({0, 13}), logoBlue));
    Fill(img, pen.Rect(3, 11, 13, 11.6), Rgb(170, 190, 255, 0.8));
}

}  // namespace imagegen
