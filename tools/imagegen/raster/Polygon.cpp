#include "raster/Polygon.h"

#include <cmath>

namespace imagegen {

namespace {

// The points p with nx * p.x + ny * p.y == c.
struct Line {
    double nx, ny, c;
};

// Each edge moved inwards by d.
std::vector<Line> InsetEdges(const std::vector<Pt>& pts, double d)
{
    size_t n = pts.size();
    std::vector<Line> lines;
    for (size_t i = 0; i < n; ++i) {
        Pt p = pts[i], q = pts[(i + 1) % n];
        double ex = q.x - p.x, ey = q.y - p.y;
        double len = std::sqrt(ex * ex + ey * ey);
        // Inward normal of a clockwise (screen) polygon.
        double nx = -ey / len, ny = ex / len;
        lines.push_back(Line{nx, ny, nx * p.x + ny * p.y + d});
    }
    return lines;
}

Pt Intersection(const Line& l1, const Line& l2)
{
    double det = l1.nx * l2.ny - l1.ny * l2.nx;
    return Pt{(l1.c * l2.ny - l1.ny * l2.c) / det, (l1.nx * l2.c - l1.c * l2.nx) / det};
}

}  // namespace

std::vector<Pt> InsetPolygon(const std::vector<Pt>& pts, double d)
{
    size_t n = pts.size();
    std::vector<Line> lines = InsetEdges(pts, d);
    std::vector<Pt> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(Intersection(lines[(i + n - 1) % n], lines[i]));
    return out;
}

}  // namespace imagegen
