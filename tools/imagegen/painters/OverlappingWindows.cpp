/*
 * Paints two windows from back to front, so the second call covers the first window's lower right
 * corner.
 */
#include "painters/IconPainters.h"
#include "painters/parts/DesignPens.h"
#include "painters/parts/SmallWindow.h"

namespace imagegen {

void PaintOverlappingWindows(Image& img, int size)
{
    Pen pen = MotifPen(size);
    if (size == 32) {
        // MotifPen adds 8 here, so x = -2 lands on pixel 6.
        DrawSmallWindow(img, pen, -2, 0, 10, 10, 2);
        DrawSmallWindow(img, pen, 5, 5, 17, 15, 2);
    } else {
        DrawSmallWindow(img, pen, 0, 1, 10, 10, 2);
        DrawSmallWindow(img, pen, 5, 6, 16, 15, 2);
    }
}

}  // namespace imagegen
