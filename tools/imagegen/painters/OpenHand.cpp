#include <vector>

#include "painters/IconPainters.h"
#include "painters/parts/DesignPens.h"
#include "raster/Rasteriser.h"

namespace imagegen {

namespace {

struct Finger {
    Pt a, b;
    double r;
};

// The palm towards the viewer, fingers spread a little.
const Finger fingerCount[] = {
    {{5.0, 3.0}, {5.5, 9.0}, 1.25},    // index
    {{8.0, 1.6}, {8.0, 9.0}, 1.25},    // middle
    {{11.0, 2.4}, {10.5, 9.0}, 1.25},  // ring
    {{13.7, 4.6}, {12.8, 10.0}, 1.1},  // little
    {{1.6, 7.6}, {4.6, 11.6}, 1.2},    // thumb
};

// The hand's outline grown by 'grow' units: fingers and palm as one shape.
Shape Hand(const Pen& pen, double grow)
{
    std::vector<Shape> shapes;
    for (const Finger& f : fingerCount)
        shapes.push_back(pen.Capsule(f.a, f.b, f.r + grow));
    shapes.push_back(pen.RoundRect(3.9 - grow, 7.5 - grow, 14.1 + grow, 15.0 + grow, 3.0 + grow));
    return Shape::Unite(shapes);
}

}  // namespace

void PaintOpenHand(Image& img, int size)
{
    Pen pen = MotifPen(size);
    const Colour outline = Rgb(90, 45, 10);
    const Colour skin = Rgb(255, 214, 160), skinShade = Rgb(235, 180, 120);
    Fill(img, Hand(pen, 0.75), outline);
    Fill(img, Hand(pen, 0.0), LinearGradient(pen.P({4, 2}), skin, pen.P({13, 15}), skinShade));
}

}  // namespace imagegen
