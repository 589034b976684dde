/*
 * Draws one monitor spanning units 1 to 15 both ways, which leaves a one-unit margin.
 */
#include "painters/IconPainters.h"
#include "painters/parts/Computer.h"
#include "painters/parts/DesignPens.h"

namespace imagegen {

void PaintOneComputer(Image& img, int size) { DrawComputer(img, StatusPen(size), 1, 1, 14, 11); }

}  // namespace imagegen
