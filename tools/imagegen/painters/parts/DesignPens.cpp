/*
 * MotifPen only shifts, and only at size 32, while StatusPen only scales.
 */
#include "painters/parts/DesignPens.h"

namespace imagegen {

Pen MotifPen(int size) { return size == 32 ? Pen{8, 8, 1} : Pen{0, 0, 1}; }

Pen StatusPen(int size) { return Pen{0, 0, size / 16.0}; }

}  // namespace imagegen
