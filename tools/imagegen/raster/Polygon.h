// Helpers for convex polygons given as corners in clockwise screen order.
#pragma once

#include <vector>

#include "raster/Geometry.h"

namespace imagegen {

// Moves every edge inwards by d; a negative d grows the polygon. Used for
// outlines of even width.
std::vector<Pt> InsetPolygon(const std::vector<Pt>& pts, double d);

}  // namespace imagegen
