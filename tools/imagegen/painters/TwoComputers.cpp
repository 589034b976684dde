#include "painters/IconPainters.h"
#include "painters/parts/Computer.h"
#include "painters/parts/DesignPens.h"

namespace imagegen {

// The second computer in front of the first, lower right.
void PaintTwoComputers(Image& img, int size)
{
    Pen pen = StatusPen(size);
    DrawComputer(img, pen, 0, 0, 9, 7);
    DrawComputer(img, pen, 6, 5, 10, 8);
}

}  // namespace imagegen
