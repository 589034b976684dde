/*
 * Paints the same cross twice, wide and dark, then narrower and red, so that a rim of 0.8 units
 * remains.
 */
#include "painters/IconPainters.h"
#include "painters/parts/DesignPens.h"
#include "raster/Rasteriser.h"

namespace imagegen {

// A dark red cross of two thick strokes, outlined.
void PaintDeleteCross(Image& img, int size)
{
    Pen pen = MotifPen(size);
    const Colour dark = Rgb(100, 0, 0), red = Rgb(175, 0, 0);
    const Pt a{3.5, 3.5}, b{12.5, 12.5}, c{12.5, 3.5}, d{3.5, 12.5};
    Fill(img, Shape::Unite({pen.Capsule(a, b, 2.3), pen.Capsule(c, d, 2.3)}), dark);
    // Gradient points are in pixels, so the pen must convert them.
    Fill(img, Shape::Unite({pen.Capsule(a, b, 1.5), pen.Capsule(c, d, 1.5)}),
         LinearGradient(pen.P({3, 3}), Rgb(210, 30, 30), pen.P({13, 13}), red));
}

}  // namespace imagegen
