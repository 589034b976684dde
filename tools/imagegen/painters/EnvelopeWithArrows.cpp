#include <cmath>

#include "painters/IconPainters.h"
#include "painters/parts/ArrowHead.h"
#include "raster/Rasteriser.h"

namespace imagegen {

namespace {

// The 32-pixel image has its own, slightly larger layout that uses the
// width of the button; both keep to whole pixels for the envelope.
struct EnvelopeLayout {
    double ex0, ey0, ex1, ey1;  // envelope
    double cx, cy, r, hw;       // circular arrows
    double head;                // arrowhead length
};

EnvelopeLayout LayoutFor(int size)
{
    return size == 32 ? EnvelopeLayout{5, 8, 20, 19, 21.0, 18.5, 4.1, 0.9, 3.0}
                      : EnvelopeLayout{0, 1, 12, 10, 11.5, 11.5, 3.4, 0.8, 2.6};
}

// The envelope with its flap drawn as a V.
void DrawEnvelope(Image& img, const Pen& pen, const EnvelopeLayout& l)
{
    const Colour outline = Rgb(90, 90, 90);
    const Colour paper = Rgb(255, 255, 245);
    const Colour flapLine = Rgb(130, 130, 130);
    Fill(img, pen.Rect(l.ex0, l.ey0, l.ex1, l.ey1), outline);
    Fill(img, pen.Rect(l.ex0 + 1, l.ey0 + 1, l.ex1 - 1, l.ey1 - 1),
         LinearGradient({l.ex0, l.ey0}, paper, {l.ex1, l.ey1}, Rgb(222, 222, 206)));
    Pt mid{(l.ex0 + l.ex1) / 2, l.ey0 + (l.ey1 - l.ey0) * 0.55};
    Fill(img, pen.Capsule({l.ex0 + 1.5, l.ey0 + 1.5}, mid, 0.5), flapLine);
    Fill(img, pen.Capsule({l.ex1 - 1.5, l.ey0 + 1.5}, mid, 0.5), flapLine);
}

// Two arrows chasing each other round a circle, on a white disc.
void DrawCircularArrows(Image& img, const Pen& pen, const EnvelopeLayout& l)
{
    const Colour green = Rgb(0, 140, 20);
    Fill(img, pen.Circle(l.cx, l.cy, l.r + l.hw + 1.2), Rgb(255, 255, 255, 0.9));
    for (double start : {200.0, 20.0}) {
        double end = start + 110;
        Fill(img, pen.Arc(l.cx, l.cy, l.r, l.hw, start, end), green);
        double a = end * piRadians / 180.0;
        Pt at{l.cx + l.r * std::cos(a), l.cy + l.r * std::sin(a)};
        // The arrows run clockwise: the tangent is at angle end + 90.
        Pt tip{at.x + l.head * 0.8 * std::cos(a + piRadians / 2), at.y + l.head * 0.8 * std::sin(a + piRadians / 2)};
        Fill(img, ArrowHead(pen, tip, end + 90, l.head, l.head * 1.35), green);
    }
}

}  // namespace

void PaintEnvelopeWithArrows(Image& img, int size)
{
    const EnvelopeLayout l = LayoutFor(size);
    Pen pen;
    DrawEnvelope(img, pen, l);
    DrawCircularArrows(img, pen, l);
}

}  // namespace imagegen
