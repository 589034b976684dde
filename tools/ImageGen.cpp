// memotak-imagegen OUTDIR
//
// Draws Memotak's icons and bitmaps and writes them into OUTDIR as the files
// that the resource script includes:
//
//   icon128.ico ... icon161.ico   16 x 16 and 32 x 32 images, 32-bit BGRA with
//                                 an AND mask
//   bitmap153.bmp                 the 66 x 19 product-name logo on each note
//   bitmap160.bmp                 the 300 x 234 splash picture
//
// Everything is drawn here from simple shapes (polygons, circles, rounded
// rectangles, thick lines, arcs) with 8 x 8 supersampling, and text from the
// small bitmap font below. A file is rewritten only when its bytes change, so
// a rebuild after an unrelated edit recompiles no resources.
//
// Standard library only; builds with g++, clang, MSVC and mingw.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr double kPi = std::numbers::pi;

// ---------------------------------------------------------------------------
// Colours and the drawing surface
// ---------------------------------------------------------------------------

// A colour with straight (not premultiplied) alpha; r, g, b in 0..255, a in 0..1.
struct Colour {
    double r = 0, g = 0, b = 0, a = 0;
};

constexpr Colour rgb(int r, int g, int b, double a = 1.0)
{
    return Colour{double(r), double(g), double(b), a};
}

Colour mix(const Colour& p, const Colour& q, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return Colour{p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t, p.b + (q.b - p.b) * t,
                  p.a + (q.a - p.a) * t};
}

Colour withAlpha(Colour c, double a)
{
    c.a = a;
    return c;
}

// Colours used in more than one picture.
constexpr Colour kPaleYellow = rgb(255, 255, 175);  // the notes' background
constexpr Colour kLogoBlue = rgb(0, 0, 255);
constexpr Colour kNoteBlue = rgb(0, 0, 200);

class Image {
public:
    Image(int width, int height, Colour ground = {})
        : w(width), h(height), px(size_t(width) * size_t(height), ground)
    {
    }

    Colour& at(int x, int y) { return px[size_t(y) * size_t(w) + size_t(x)]; }
    const Colour& at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }

    // Paints colour c over the pixel with the given coverage (0..1).
    void blend(int x, int y, const Colour& c, double coverage)
    {
        double a = c.a * coverage;
        if (a <= 0.0)
            return;
        Colour& d = at(x, y);
        double outA = a + d.a * (1.0 - a);
        if (outA <= 1e-9) {
            d = Colour{};
            return;
        }
        double k = d.a * (1.0 - a);
        d.r = (c.r * a + d.r * k) / outA;
        d.g = (c.g * a + d.g * k) / outA;
        d.b = (c.b * a + d.b * k) / outA;
        d.a = outA;
    }

    int w, h;
    std::vector<Colour> px;
};

// ---------------------------------------------------------------------------
// Shapes: an inside test in pixel coordinates plus a bounding box. Pixel
// (i, j) covers [i, i + 1) x [j, j + 1), so edges on whole numbers are crisp.
// ---------------------------------------------------------------------------

struct Pt {
    double x, y;
};

struct Box {
    double x0, y0, x1, y1;
};

struct Shape {
    std::function<bool(double, double)> in;
    Box box;
};

Box unionBox(const Box& a, const Box& b)
{
    return Box{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

Shape rectShape(double x0, double y0, double x1, double y1)
{
    return Shape{[=](double x, double y) { return x >= x0 && x < x1 && y >= y0 && y < y1; }, Box{x0, y0, x1, y1}};
}

Shape roundRectShape(double x0, double y0, double x1, double y1, double r)
{
    r = std::min({r, (x1 - x0) / 2, (y1 - y0) / 2});
    return Shape{[=](double x, double y) {
                     if (x < x0 || x >= x1 || y < y0 || y >= y1)
                         return false;
                     double cx = std::clamp(x, x0 + r, x1 - r);
                     double cy = std::clamp(y, y0 + r, y1 - r);
                     double dx = x - cx, dy = y - cy;
                     return dx * dx + dy * dy <= r * r;
                 },
                 Box{x0, y0, x1, y1}};
}

Shape ellipseShape(double cx, double cy, double rx, double ry)
{
    return Shape{[=](double x, double y) {
                     double dx = (x - cx) / rx, dy = (y - cy) / ry;
                     return dx * dx + dy * dy <= 1.0;
                 },
                 Box{cx - rx, cy - ry, cx + rx, cy + ry}};
}

Shape circleShape(double cx, double cy, double r) { return ellipseShape(cx, cy, r, r); }

// A thick line with round ends: every point within r of the segment a-b.
Shape capsuleShape(Pt a, Pt b, double r)
{
    double vx = b.x - a.x, vy = b.y - a.y;
    double len2 = vx * vx + vy * vy;
    return Shape{[=](double x, double y) {
                     double t = len2 > 0 ? ((x - a.x) * vx + (y - a.y) * vy) / len2 : 0.0;
                     t = std::clamp(t, 0.0, 1.0);
                     double dx = x - (a.x + t * vx), dy = y - (a.y + t * vy);
                     return dx * dx + dy * dy <= r * r;
                 },
                 Box{std::min(a.x, b.x) - r, std::min(a.y, b.y) - r, std::max(a.x, b.x) + r,
                     std::max(a.y, b.y) + r}};
}

// A filled polygon, nonzero winding rule.
Shape polygonShape(std::vector<Pt> pts)
{
    Box box{1e9, 1e9, -1e9, -1e9};
    for (const Pt& p : pts)
        box = Box{std::min(box.x0, p.x), std::min(box.y0, p.y), std::max(box.x1, p.x), std::max(box.y1, p.y)};
    return Shape{[pts = std::move(pts)](double x, double y) {
                     int winding = 0;
                     size_t n = pts.size();
                     for (size_t i = 0; i < n; ++i) {
                         const Pt& p = pts[i];
                         const Pt& q = pts[(i + 1) % n];
                         if (p.y <= y) {
                             if (q.y > y && (q.x - p.x) * (y - p.y) - (x - p.x) * (q.y - p.y) > 0)
                                 ++winding;
                         } else if (q.y <= y && (q.x - p.x) * (y - p.y) - (x - p.x) * (q.y - p.y) < 0) {
                             --winding;
                         }
                     }
                     return winding != 0;
                 },
                 box};
}

// A band of half-width hw around the circle of radius r, from angle a0 to a1
// (degrees, clockwise on screen from the +x axis, a0 < a1), with flat ends.
Shape arcShape(double cx, double cy, double r, double hw, double a0, double a1)
{
    return Shape{[=](double x, double y) {
                     double dx = x - cx, dy = y - cy;
                     double d = std::sqrt(dx * dx + dy * dy);
                     if (d < r - hw || d > r + hw)
                         return false;
                     double a = std::atan2(dy, dx) * 180.0 / kPi;
                     while (a < a0)
                         a += 360.0;
                     while (a >= a0 + 360.0)
                         a -= 360.0;
                     return a <= a1;
                 },
                 Box{cx - r - hw, cy - r - hw, cx + r + hw, cy + r + hw}};
}

Shape unite(const std::vector<Shape>& shapes)
{
    Box box = shapes.front().box;
    for (const Shape& s : shapes)
        box = unionBox(box, s.box);
    return Shape{[shapes](double x, double y) {
                     for (const Shape& s : shapes)
                         if (s.in(x, y))
                             return true;
                     return false;
                 },
                 box};
}

Shape translated(const Shape& s, double dx, double dy)
{
    return Shape{[s, dx, dy](double x, double y) { return s.in(x - dx, y - dy); },
                 Box{s.box.x0 + dx, s.box.y0 + dy, s.box.x1 + dx, s.box.y1 + dy}};
}

// Moves every edge of a convex polygon (corners in clockwise screen order)
// inwards by d; a negative d grows it. Used for outlines of even width.
std::vector<Pt> insetPolygon(const std::vector<Pt>& pts, double d)
{
    size_t n = pts.size();
    struct Line {
        double nx, ny, c;  // points p with nx*p.x + ny*p.y == c
    };
    std::vector<Line> lines;
    for (size_t i = 0; i < n; ++i) {
        Pt p = pts[i], q = pts[(i + 1) % n];
        double ex = q.x - p.x, ey = q.y - p.y;
        double len = std::sqrt(ex * ex + ey * ey);
        // Inward normal of a clockwise (screen) polygon.
        double nx = -ey / len, ny = ex / len;
        lines.push_back(Line{nx, ny, nx * p.x + ny * p.y + d});
    }
    std::vector<Pt> out;
    for (size_t i = 0; i < n; ++i) {
        const Line& l1 = lines[(i + n - 1) % n];
        const Line& l2 = lines[i];
        double det = l1.nx * l2.ny - l1.ny * l2.nx;
        out.push_back(Pt{(l1.c * l2.ny - l1.ny * l2.c) / det, (l1.nx * l2.c - l1.c * l2.nx) / det});
    }
    return out;
}

// ---------------------------------------------------------------------------
// Painting
// ---------------------------------------------------------------------------

using Paint = std::function<Colour(double, double)>;

constexpr int kSamples = 8;  // per axis

void fill(Image& img, const Shape& s, const Paint& paint)
{
    int x0 = std::max(0, int(std::floor(s.box.x0)) - 1);
    int y0 = std::max(0, int(std::floor(s.box.y0)) - 1);
    int x1 = std::min(img.w, int(std::ceil(s.box.x1)) + 1);
    int y1 = std::min(img.h, int(std::ceil(s.box.y1)) + 1);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            int hits = 0;
            for (int j = 0; j < kSamples; ++j)
                for (int i = 0; i < kSamples; ++i)
                    if (s.in(x + (i + 0.5) / kSamples, y + (j + 0.5) / kSamples))
                        ++hits;
            if (hits)
                img.blend(x, y, paint(x + 0.5, y + 0.5), double(hits) / (kSamples * kSamples));
        }
    }
}

void fill(Image& img, const Shape& s, const Colour& c)
{
    fill(img, s, [c](double, double) { return c; });
}

// A linear gradient from colour p at point a to colour q at point b.
Paint linearGradient(Pt a, Colour p, Pt b, Colour q)
{
    double vx = b.x - a.x, vy = b.y - a.y;
    double len2 = vx * vx + vy * vy;
    return [=](double x, double y) { return mix(p, q, ((x - a.x) * vx + (y - a.y) * vy) / len2); };
}

// Design coordinates to pixels: (ox + k * x, oy + k * y). Each picture is
// drawn in its own design grid; the pen places and scales it.
struct Pen {
    double ox = 0, oy = 0, k = 1;

    double X(double x) const { return ox + k * x; }
    double Y(double y) const { return oy + k * y; }
    Pt P(Pt p) const { return Pt{X(p.x), Y(p.y)}; }
    double L(double len) const { return k * len; }

    Shape rect(double x0, double y0, double x1, double y1) const { return rectShape(X(x0), Y(y0), X(x1), Y(y1)); }
    Shape roundRect(double x0, double y0, double x1, double y1, double r) const
    {
        return roundRectShape(X(x0), Y(y0), X(x1), Y(y1), L(r));
    }
    Shape circle(double cx, double cy, double r) const { return circleShape(X(cx), Y(cy), L(r)); }
    Shape ellipse(double cx, double cy, double rx, double ry) const
    {
        return ellipseShape(X(cx), Y(cy), L(rx), L(ry));
    }
    Shape capsule(Pt a, Pt b, double r) const { return capsuleShape(P(a), P(b), L(r)); }
    Shape polygon(const std::vector<Pt>& pts) const
    {
        std::vector<Pt> q;
        for (const Pt& p : pts)
            q.push_back(P(p));
        return polygonShape(std::move(q));
    }
    Shape arc(double cx, double cy, double r, double hw, double a0, double a1) const
    {
        return arcShape(X(cx), Y(cy), L(r), L(hw), a0, a1);
    }
};

// ---------------------------------------------------------------------------
// The bitmap font. Every glyph is 12 rows high: the capital height; the
// lower-case letters use the bottom 8 rows (x-height), and nothing in the
// program's texts descends below the base line. Strokes are two cells wide,
// so the font is bold at its natural size.
// ---------------------------------------------------------------------------

constexpr int kCapRows = 12;

constexpr std::string_view kFontArt = R"(
:M
##.......##
###.....###
####...####
##.##.##.##
##..###..##
##...#...##
##.......##
##.......##
##.......##
##.......##
##.......##
##.......##
:V
##.......##
##.......##
##.......##
.##.....##.
.##.....##.
.##.....##.
..##...##..
..##...##..
..##...##..
...##.##...
...#####...
....###....
:e
.......
.......
.......
.......
.#####.
##...##
##...##
#######
##.....
##.....
##...##
.#####.
:m
..........
..........
..........
..........
##.###.###
###.###.##
##..##..##
##..##..##
##..##..##
##..##..##
##..##..##
##..##..##
:o
.......
.......
.......
.......
.#####.
##...##
##...##
##...##
##...##
##...##
##...##
.#####.
:t
......
.##...
.##...
.##...
######
.##...
.##...
.##...
.##...
.##...
.##.##
..###.
:a
.......
.......
.......
.......
.#####.
.....##
.....##
.######
##...##
##...##
##..###
.###.##
:k
##.....
##.....
##.....
##.....
##...##
##..##.
##.##..
####...
#####..
##.##..
##..##.
##...##
:r
......
......
......
......
##.###
####.#
###...
##....
##....
##....
##....
##....
:s
.......
.......
.......
.......
.######
##.....
##.....
.#####.
.....##
.....##
.....##
######.
:i
..
..
##
##
..
..
##
##
##
##
##
##
:n
.......
.......
.......
.......
##.###.
###..##
##...##
##...##
##...##
##...##
##...##
##...##
:1
..##..
.###..
####..
..##..
..##..
..##..
..##..
..##..
..##..
..##..
..##..
######
:0
.#####.
##...##
##...##
##...##
##...##
##...##
##...##
##...##
##...##
##...##
##...##
.#####.
:.
..
..
..
..
..
..
..
..
..
..
##
##
: 
...
...
...
...
...
...
...
...
...
...
...
...
)";

struct Glyph {
    int width = 0;
    std::vector<std::string> rows;

    bool cell(int i, int j) const
    {
        return j >= 0 && j < kCapRows && i >= 0 && i < width && rows[size_t(j)][size_t(i)] == '#';
    }
};

class Font {
public:
    explicit Font(std::string_view art)
    {
        Glyph* current = nullptr;
        char name = 0;
        size_t pos = 0;
        while (pos <= art.size()) {
            size_t end = art.find('\n', pos);
            if (end == std::string_view::npos)
                end = art.size();
            std::string_view line = art.substr(pos, end - pos);
            pos = end + 1;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.size() == 2 && line[0] == ':') {
                finish(current, name);
                name = line[1];
                current = &glyphs_[name];
                continue;
            }
            if (line.empty() || !current)
                continue;
            if (current->rows.empty())
                current->width = int(line.size());
            if (int(line.size()) != current->width)
                throw std::runtime_error(std::string("font: ragged glyph '") + name + "'");
            current->rows.emplace_back(line);
        }
        finish(current, name);
    }

    const Glyph& glyph(char c) const
    {
        auto it = glyphs_.find(c);
        if (it == glyphs_.end())
            throw std::runtime_error(std::string("font: no glyph for '") + c + "'");
        return it->second;
    }

private:
    static void finish(const Glyph* g, char name)
    {
        if (g && g->rows.size() != size_t(kCapRows))
            throw std::runtime_error(std::string("font: glyph '") + name + "' is not 12 rows high");
    }

    std::map<char, Glyph> glyphs_;
};

const Font& font()
{
    static const Font f(kFontArt);
    return f;
}

struct TextStyle {
    double scale = 1;    // pixels per font cell
    double slant = 0;    // italic: horizontal shift per unit of height
    double bold = 0;     // extra stroke width, in cells
    double smooth = 0;   // rounding of the cell outlines (Gaussian sigma, cells); 0 = square cells
    double spacing = 1;  // gap between letters, in cells
};

double textWidthCells(std::string_view s, const TextStyle& st)
{
    double w = 0;
    for (size_t i = 0; i < s.size(); ++i)
        w += font().glyph(s[i]).width + (i + 1 < s.size() ? st.spacing : 0);
    return w + st.bold;
}

// Width in pixels of the text as drawn, slant included.
double textWidth(std::string_view s, const TextStyle& st)
{
    return textWidthCells(s, st) * st.scale + st.slant * kCapRows * st.scale;
}

// The text as a shape: x is the left edge of the base line, baseline the
// y coordinate of the bottom of the letters.
Shape textShape(std::string_view s, double x, double baseline, const TextStyle& st)
{
    struct Placed {
        const Glyph* g;
        double u0;
    };
    std::vector<Placed> placed;
    double u = 0;
    for (char c : s) {
        const Glyph& g = font().glyph(c);
        placed.push_back(Placed{&g, u});
        u += g.width + st.spacing;
    }
    const double top = baseline - kCapRows * st.scale;

    auto plain = [](const Glyph& g, double gu, double v) {
        return g.cell(int(std::floor(gu)), int(std::floor(v)));
    };

    std::function<bool(const Glyph&, double, double)> cellTest = plain;
    if (st.smooth > 0) {
        // Rounded outlines: each glyph's cells are blurred with a Gaussian
        // into a fine grid once; the outline is where the blur crosses one
        // half. Looked up with bilinear interpolation.
        struct Field {
            int nx = 0, ny = 0;
            std::vector<float> v;
        };
        constexpr int kSteps = 8;    // grid points per cell
        constexpr int kMargin = 2;   // cells around the glyph
        auto fields = std::make_shared<std::map<const Glyph*, Field>>();
        const double sigma = st.smooth;
        auto weight = [sigma](double t) { return std::exp(-t * t / (2 * sigma * sigma)); };
        for (const Placed& p : placed) {
            const Glyph& g = *p.g;
            if (fields->count(&g))
                continue;
            Field f;
            f.nx = (g.width + 2 * kMargin) * kSteps + 1;
            f.ny = (kCapRows + 2 * kMargin) * kSteps + 1;
            f.v.resize(size_t(f.nx) * size_t(f.ny));
            for (int gy = 0; gy < f.ny; ++gy) {
                double cv = double(gy) / kSteps - kMargin;
                int cj = int(std::floor(cv));
                for (int gx = 0; gx < f.nx; ++gx) {
                    double cu = double(gx) / kSteps - kMargin;
                    int ci = int(std::floor(cu));
                    double sum = 0, total = 0;
                    for (int j = cj - 2; j <= cj + 2; ++j) {
                        double wj = weight(cv - (j + 0.5));
                        for (int i = ci - 2; i <= ci + 2; ++i) {
                            double w = wj * weight(cu - (i + 0.5));
                            total += w;
                            if (g.cell(i, j))
                                sum += w;
                        }
                    }
                    f.v[size_t(gy) * size_t(f.nx) + size_t(gx)] = float(sum / total);
                }
            }
            (*fields)[&g] = std::move(f);
        }
        cellTest = [fields](const Glyph& g, double gu, double v) {
            const Field& f = fields->at(&g);
            double fx = (gu + kMargin) * kSteps, fy = (v + kMargin) * kSteps;
            if (fx < 0 || fy < 0 || fx >= f.nx - 1 || fy >= f.ny - 1)
                return false;
            int ix = int(fx), iy = int(fy);
            double tx = fx - ix, ty = fy - iy;
            auto at = [&f](int x, int y) { return double(f.v[size_t(y) * size_t(f.nx) + size_t(x)]); };
            double top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * tx;
            double bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * tx;
            return top + (bottom - top) * ty > 0.5;
        };
    }

    double widthPx = textWidth(s, st);
    TextStyle style = st;
    return Shape{[=](double px, double py) {
                     double v = (py - top) / style.scale;
                     if (v < -1 || v > kCapRows + 1)
                         return false;
                     double uu = (px - x - style.slant * (baseline - py)) / style.scale;
                     for (const Placed& p : placed) {
                         double gu = uu - p.u0;
                         if (gu < -2 || gu > p.g->width + style.bold + 2)
                             continue;
                         if (cellTest(*p.g, gu, v))
                             return true;
                         if (style.bold > 0) {
                             // Widen the strokes to the right by 'bold' cells.
                             int steps = int(std::ceil(style.bold * 2));
                             for (int k = 1; k <= steps; ++k)
                                 if (cellTest(*p.g, gu - style.bold * k / steps, v))
                                     return true;
                         }
                     }
                     return false;
                 },
                 Box{x - 2 * style.scale, top - 2 * style.scale, x + widthPx + 2 * style.scale,
                     baseline + 2 * style.scale}};
}

// ---------------------------------------------------------------------------
// The application's picture: a grey notepad with a spiral binding, a few
// lines of writing and a folded bottom-right corner. Drawn in a 32-unit grid
// whose edges fall on whole units; the 16-pixel icon has its own grid below.
// ---------------------------------------------------------------------------

struct NotepadColours {
    Colour outline = rgb(80, 80, 80);
    Colour pageLight = rgb(236, 236, 236);
    Colour pageDark = rgb(196, 196, 196);
    Colour header = rgb(150, 150, 150);
    Colour lines = rgb(128, 128, 128);
    Colour fold = rgb(168, 168, 168);
    Colour rings = rgb(64, 64, 64);
};

void drawNotepad32(Image& img, const Pen& pen, double outlineUnits, bool shadow)
{
    NotepadColours c;
    const std::vector<Pt> page = {{5, 3}, {27, 3}, {27, 22}, {20, 29}, {5, 29}};
    const double o = outlineUnits;

    if (shadow) {
        // A soft shadow below and to the right of the page.
        for (int i = 3; i >= 1; --i) {
            Pen sp = pen;
            sp.ox += pen.L(0.6 * i);
            sp.oy += pen.L(0.8 * i);
            fill(img, sp.polygon(insetPolygon(page, -0.25 * i)), rgb(60, 50, 0, 0.07));
        }
    }

    fill(img, pen.polygon(page), c.outline);
    fill(img, pen.polygon(insetPolygon(page, o)),
         linearGradient(pen.P({5, 3}), c.pageLight, pen.P({27, 29}), c.pageDark));

    // Header strip across the top of the page.
    fill(img, pen.rect(5 + o, 3 + o, 27 - o, 8), c.header);
    fill(img, pen.rect(5 + o, 8, 27 - o, 8 + o), c.outline);

    // Lines of writing; the last one stops short of the fold.
    for (int row : {12, 16, 20})
        fill(img, pen.rect(9, row, 23, row + 1.0), c.lines);
    fill(img, pen.rect(9, 24, 17, 25), c.lines);

    // Spiral binding: rings through the top edge.
    for (int x : {9, 13, 17, 21})
        fill(img, pen.roundRect(x, 1, x + 2, 6, 1), c.rings);

    // The folded corner: the flap shows its back, outlined.
    const std::vector<Pt> flap = {{20, 22}, {27, 22}, {20, 29}};
    fill(img, pen.polygon(flap), c.outline);
    fill(img, pen.polygon(insetPolygon(flap, o)), c.fold);
}

void drawNotepad16(Image& img)
{
    NotepadColours c;
    Pen pen;
    const std::vector<Pt> page = {{2, 1}, {14, 1}, {14, 10}, {9, 15}, {2, 15}};
    fill(img, pen.polygon(page), c.outline);
    fill(img, pen.polygon(insetPolygon(page, 1)), linearGradient({2, 1}, c.pageLight, {14, 15}, c.pageDark));
    fill(img, pen.rect(3, 2, 13, 4), c.header);
    fill(img, pen.rect(3, 4, 13, 5), c.outline);
    for (int row : {7, 9})
        fill(img, pen.rect(4, row, 12, row + 1), c.lines);
    fill(img, pen.rect(4, 11, 8, 12), c.lines);
    for (int x : {4, 7, 10})
        fill(img, pen.rect(x, 0, x + 1, 3), c.rings);
    const std::vector<Pt> flap = {{9, 10}, {14, 10}, {9, 15}};
    fill(img, pen.polygon(flap), c.outline);
    fill(img, pen.polygon(insetPolygon(flap, 1)), c.fold);
}

// ---------------------------------------------------------------------------
// The icons. Each draw function gets an empty transparent image of 16 or 32
// pixels.
//
// The button icons (130, 131, 137, 138, 157, 161) are loaded at the standard
// icon size (32 x 32) into buttons of 19 x 13 dialog units, about 29 x 21
// pixels, which show only the middle of the picture. So their 32-pixel image
// keeps the motif within the middle 22 x 16 pixels; their 16-pixel image
// holds the same motif.
// ---------------------------------------------------------------------------

// Pen for a motif designed on a 16 x 16 grid: actual size in the middle of
// the 32-pixel image, or filling the 16-pixel one.
Pen motifPen(int size) { return size == 32 ? Pen{8, 8, 1} : Pen{0, 0, 1}; }

void icon128(Image& img, int size)
{
    if (size == 16)
        drawNotepad16(img);
    else
        drawNotepad32(img, Pen{}, 1, false);
}

std::vector<Pt> octagon(double cx, double cy, double apothem)
{
    // Flat sides facing up, down, left and right; clockwise on screen.
    double r = apothem / std::cos(kPi / 8);
    std::vector<Pt> pts;
    for (int i = 0; i < 8; ++i) {
        double a = kPi / 8 + i * kPi / 4;
        pts.push_back(Pt{cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return pts;
}

void icon154(Image& img, int size)
{
    const Colour edge = rgb(110, 0, 0);
    const Colour white = rgb(255, 255, 255);
    const Colour redLight = rgb(240, 40, 40), redDark = rgb(190, 0, 0);
    double c = size / 2.0;
    if (size == 32) {
        fill(img, polygonShape(octagon(c, c, 16)), edge);
        fill(img, polygonShape(octagon(c, c, 15)), white);
        fill(img, polygonShape(octagon(c, c, 13)), linearGradient({0, 0}, redLight, {32, 32}, redDark));
        fill(img, rectShape(7, 13, 25, 19), white);
    } else {
        fill(img, polygonShape(octagon(c, c, 8)), edge);
        fill(img, polygonShape(octagon(c, c, 7)), white);
        fill(img, polygonShape(octagon(c, c, 6)), linearGradient({0, 0}, redLight, {16, 16}, redDark));
        fill(img, rectShape(4, 7, 12, 9), white);
    }
}

// An arrowhead: a triangle with its tip at 'tip', pointing along angle
// (degrees, clockwise on screen), 'length' long and 'width' wide at its base.
Shape arrowHead(const Pen& pen, Pt tip, double angleDeg, double length, double width)
{
    double a = angleDeg * kPi / 180.0;
    double dx = std::cos(a), dy = std::sin(a);
    Pt base{tip.x - dx * length, tip.y - dy * length};
    Pt l{base.x - dy * width / 2, base.y + dx * width / 2};
    Pt r{base.x + dy * width / 2, base.y - dx * width / 2};
    return pen.polygon({tip, l, r});
}

void icon130(Image& img, int size)
{
    // The 32-pixel image has its own, slightly larger layout that uses the
    // width of the button; both keep to whole pixels for the envelope.
    struct Layout {
        double ex0, ey0, ex1, ey1;  // envelope
        double cx, cy, r, hw;       // circular arrows
        double head;                // arrowhead length
    };
    const Layout l = size == 32 ? Layout{5, 8, 20, 19, 21.0, 18.5, 4.1, 0.9, 3.0}
                                : Layout{0, 1, 12, 10, 11.5, 11.5, 3.4, 0.8, 2.6};
    Pen pen;
    const Colour outline = rgb(90, 90, 90);
    const Colour paper = rgb(255, 255, 245);
    const Colour flapLine = rgb(130, 130, 130);

    // Envelope with its flap drawn as a V.
    fill(img, pen.rect(l.ex0, l.ey0, l.ex1, l.ey1), outline);
    fill(img, pen.rect(l.ex0 + 1, l.ey0 + 1, l.ex1 - 1, l.ey1 - 1),
         linearGradient({l.ex0, l.ey0}, paper, {l.ex1, l.ey1}, rgb(222, 222, 206)));
    Pt mid{(l.ex0 + l.ex1) / 2, l.ey0 + (l.ey1 - l.ey0) * 0.55};
    fill(img, pen.capsule({l.ex0 + 1.5, l.ey0 + 1.5}, mid, 0.5), flapLine);
    fill(img, pen.capsule({l.ex1 - 1.5, l.ey0 + 1.5}, mid, 0.5), flapLine);

    // Two arrows chasing each other round a circle, on a white disc.
    const Colour green = rgb(0, 140, 20);
    fill(img, pen.circle(l.cx, l.cy, l.r + l.hw + 1.2), rgb(255, 255, 255, 0.9));
    for (double start : {200.0, 20.0}) {
        double end = start + 110;
        fill(img, pen.arc(l.cx, l.cy, l.r, l.hw, start, end), green);
        double a = end * kPi / 180.0;
        Pt at{l.cx + l.r * std::cos(a), l.cy + l.r * std::sin(a)};
        // The arrows run clockwise: the tangent is at angle end + 90.
        Pt tip{at.x + l.head * 0.8 * std::cos(a + kPi / 2), at.y + l.head * 0.8 * std::sin(a + kPi / 2)};
        fill(img, arrowHead(pen, tip, end + 90, l.head, l.head * 1.35), green);
    }
}

void icon131(Image& img, int size)
{
    Pen pen = motifPen(size);
    const Colour outline = rgb(90, 45, 10);
    const Colour skin = rgb(255, 214, 160), skinShade = rgb(235, 180, 120);

    // The open hand, palm towards the viewer, fingers spread a little.
    struct Finger {
        Pt a, b;
        double r;
    };
    const std::vector<Finger> fingers = {
        {{5.0, 3.0}, {5.5, 9.0}, 1.25},    // index
        {{8.0, 1.6}, {8.0, 9.0}, 1.25},    // middle
        {{11.0, 2.4}, {10.5, 9.0}, 1.25},  // ring
        {{13.7, 4.6}, {12.8, 10.0}, 1.1},  // little
        {{1.6, 7.6}, {4.6, 11.6}, 1.2},    // thumb
    };
    auto hand = [&](double grow) {
        std::vector<Shape> shapes;
        for (const Finger& f : fingers)
            shapes.push_back(pen.capsule(f.a, f.b, f.r + grow));
        shapes.push_back(pen.roundRect(3.9 - grow, 7.5 - grow, 14.1 + grow, 15.0 + grow, 3.0 + grow));
        return unite(shapes);
    };
    fill(img, hand(0.75), outline);
    fill(img, hand(0.0), linearGradient(pen.P({4, 2}), skin, pen.P({13, 15}), skinShade));
}

void icon137(Image& img, int size)
{
    Pen pen = motifPen(size);
    const Colour dark = rgb(0, 0, 128);
    fill(img, pen.roundRect(2, 10, 14, 14, 1), dark);
    fill(img, pen.rect(3, 11, 13, 13), linearGradient(pen.P({0, 11}), rgb(80, 120, 255), pen.P({0, 13}), kLogoBlue));
    fill(img, pen.rect(3, 11, 13, 11.6), rgb(170, 190, 255, 0.8));
}

void icon138(Image& img, int size)
{
    Pen pen = motifPen(size);
    const Colour dark = rgb(100, 0, 0), red = rgb(175, 0, 0);
    const Pt a{3.5, 3.5}, b{12.5, 12.5}, c{12.5, 3.5}, d{3.5, 12.5};
    fill(img, unite({pen.capsule(a, b, 2.3), pen.capsule(c, d, 2.3)}), dark);
    fill(img, unite({pen.capsule(a, b, 1.5), pen.capsule(c, d, 1.5)}),
         linearGradient(pen.P({3, 3}), rgb(210, 30, 30), pen.P({13, 13}), red));
}

// A small window: black frame, blue title bar, white client area.
void drawWindow(Image& img, const Pen& pen, double x0, double y0, double x1, double y1, double title)
{
    fill(img, pen.rect(x0, y0, x1, y1), rgb(40, 40, 40));
    fill(img, pen.rect(x0 + 1, y0 + 1, x1 - 1, y0 + 1 + title),
         linearGradient(pen.P({x0, 0}), rgb(0, 0, 150), pen.P({x1, 0}), rgb(70, 140, 255)));
    fill(img, pen.rect(x0 + 1, y0 + 1 + title, x1 - 1, y1 - 1), rgb(255, 255, 255));
}

void icon157(Image& img, int size)
{
    Pen pen = motifPen(size);
    if (size == 32) {
        drawWindow(img, pen, -2, 0, 10, 10, 2);
        drawWindow(img, pen, 5, 5, 17, 15, 2);
    } else {
        drawWindow(img, pen, 0, 1, 10, 10, 2);
        drawWindow(img, pen, 5, 6, 16, 15, 2);
    }
}

void icon161(Image& img, int size)
{
    // Two green arrows pointing right, at a window.
    Pen pen = motifPen(size);
    if (size == 32)
        pen.ox -= 2;
    const double wx = size == 32 ? 9 : 7;
    drawWindow(img, pen, wx, 2, wx + (size == 32 ? 10 : 9), 14, 2);
    const Colour green = rgb(0, 140, 20);
    for (double y : {5.0, 11.0}) {
        const double tipX = wx - 0.5;
        fill(img, pen.rect(0, y - 1, tipX - 3, y + 1), green);
        fill(img, pen.polygon({{tipX - 3.5, y - 3}, {tipX, y}, {tipX - 3.5, y + 3}}), green);
    }
}

// The user-status pictures, designed on a 16 grid; the 32 image doubles it.
Pen statusPen(int size) { return Pen{0, 0, size / 16.0}; }

void drawComputer(Image& img, const Pen& pen, double x0, double y0, double w, double h)
{
    // Monitor of w x h with its stand and foot below (h + 3 high in all).
    const Colour frame = rgb(60, 60, 60);
    const Colour body = rgb(210, 210, 200);
    fill(img, pen.rect(x0, y0, x0 + w, y0 + h), frame);
    fill(img, pen.rect(x0 + 1, y0 + 1, x0 + w - 1, y0 + h - 1), body);
    fill(img, pen.rect(x0 + 2, y0 + 2, x0 + w - 2, y0 + h - 2),
         linearGradient(pen.P({x0, y0}), rgb(60, 170, 255), pen.P({x0 + w, y0 + h}), rgb(0, 70, 170)));
    double cx = x0 + w / 2;
    fill(img, pen.rect(cx - 1, y0 + h, cx + 1, y0 + h + 1), frame);
    fill(img, pen.rect(cx - 3, y0 + h + 1, cx + 3, y0 + h + 3), frame);
    fill(img, pen.rect(cx - 2, y0 + h + 1, cx + 2, y0 + h + 2), body);
}

void icon150(Image& img, int size)
{
    // No session: a dark bar struck through by a grey stroke.
    Pen pen = statusPen(size);
    fill(img, pen.rect(1, 6, 15, 10), rgb(50, 50, 60));
    fill(img, pen.rect(2, 7, 14, 9), rgb(100, 100, 115));
    fill(img, pen.capsule({4, 14}, {12, 2}, 1.5), rgb(90, 90, 90));
    fill(img, pen.capsule({4, 14}, {12, 2}, 0.9), rgb(175, 175, 175));
}

void icon151(Image& img, int size)
{
    Pen pen = statusPen(size);
    drawComputer(img, pen, 1, 1, 14, 11);
}

void icon152(Image& img, int size)
{
    Pen pen = statusPen(size);
    drawComputer(img, pen, 0, 0, 9, 7);
    drawComputer(img, pen, 6, 5, 10, 8);
}

// ---------------------------------------------------------------------------
// File formats
// ---------------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, unsigned v)
{
    b.push_back(std::uint8_t(v & 0xFF));
    b.push_back(std::uint8_t((v >> 8) & 0xFF));
}

void put32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(std::uint8_t((v >> (8 * i)) & 0xFF));
}

std::uint8_t channel(double v) { return std::uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

void putInfoHeader(Bytes& b, int w, int h, int bits, std::uint32_t imageSize, std::uint32_t coloursUsed)
{
    put32(b, 40);                 // biSize
    put32(b, std::uint32_t(w));   // biWidth
    put32(b, std::uint32_t(h));   // biHeight (positive: bottom-up)
    put16(b, 1);                  // biPlanes
    put16(b, unsigned(bits));     // biBitCount
    put32(b, 0);                  // biCompression = BI_RGB
    put32(b, imageSize);          // biSizeImage
    put32(b, 0);                  // biXPelsPerMeter
    put32(b, 0);                  // biYPelsPerMeter
    put32(b, coloursUsed);        // biClrUsed
    put32(b, 0);                  // biClrImportant
}

// One icon image as it is stored in an .ico file: the header (height doubled
// for colour plus mask), the 32-bit BGRA rows and the 1-bit AND mask, both
// bottom-up, the mask rows padded to 32 bits.
Bytes iconImage(const Image& img)
{
    const int w = img.w, h = img.h;
    const int maskStride = ((w + 31) / 32) * 4;
    Bytes b;
    putInfoHeader(b, w, 2 * h, 32, std::uint32_t(w * h * 4 + maskStride * h), 0);
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            const Colour& c = img.at(x, y);
            std::uint8_t a = channel(c.a * 255.0);
            if (a == 0) {
                // Fully transparent pixels are black so that the masked
                // (AND then XOR) drawing leaves the ground untouched.
                put32(b, 0);
                continue;
            }
            b.push_back(channel(c.b));
            b.push_back(channel(c.g));
            b.push_back(channel(c.r));
            b.push_back(a);
        }
    }
    for (int y = h - 1; y >= 0; --y) {
        Bytes row(size_t(maskStride), 0);
        for (int x = 0; x < w; ++x)
            if (img.at(x, y).a < 0.5)  // transparent where less than half covered
                row[size_t(x / 8)] |= std::uint8_t(0x80 >> (x % 8));
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

Bytes icoFile(const std::vector<Image>& images)
{
    Bytes b;
    put16(b, 0);  // reserved
    put16(b, 1);  // type: icon
    put16(b, unsigned(images.size()));
    std::vector<Bytes> data;
    for (const Image& img : images)
        data.push_back(iconImage(img));
    std::uint32_t offset = std::uint32_t(6 + 16 * images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        b.push_back(std::uint8_t(images[i].w >= 256 ? 0 : images[i].w));
        b.push_back(std::uint8_t(images[i].h >= 256 ? 0 : images[i].h));
        b.push_back(0);  // colour count (0: not palettised)
        b.push_back(0);  // reserved
        put16(b, 1);     // planes
        put16(b, 32);    // bits per pixel
        put32(b, std::uint32_t(data[i].size()));
        put32(b, offset);
        offset += std::uint32_t(data[i].size());
    }
    for (const Bytes& d : data)
        b.insert(b.end(), d.begin(), d.end());
    return b;
}

// --- 256-colour quantisation ----------------------------------------------

struct Rgb8 {
    std::uint8_t r, g, b;
    std::uint32_t key() const { return (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b; }
};

Rgb8 opaque(const Colour& c)
{
    // Bitmaps have no alpha: anything left transparent shows as the notes' yellow.
    Colour o = mix(kPaleYellow, Colour{c.r, c.g, c.b, 1}, c.a);
    return Rgb8{channel(o.r), channel(o.g), channel(o.b)};
}

// A palette of at most 256 colours for the image. When the image has no more
// colours than that, they are used exactly. Otherwise the given colours are
// kept exactly and the rest of the palette comes from a median cut of the
// image's colours, weighted by how often each occurs.
std::vector<Rgb8> makePalette(const std::vector<Rgb8>& pixels, const std::vector<Rgb8>& keep)
{
    std::map<std::uint32_t, std::uint32_t> histogram;
    for (const Rgb8& p : pixels)
        ++histogram[p.key()];

    auto fromKey = [](std::uint32_t k) {
        return Rgb8{std::uint8_t(k >> 16), std::uint8_t((k >> 8) & 0xFF), std::uint8_t(k & 0xFF)};
    };

    std::vector<Rgb8> palette;
    if (histogram.size() <= 256) {
        for (const auto& entry : histogram)
            palette.push_back(fromKey(entry.first));
        return palette;
    }

    for (const Rgb8& k : keep) {
        palette.push_back(k);
        histogram.erase(k.key());
    }

    struct Entry {
        std::array<int, 3> c;
        std::uint32_t n;
    };
    std::vector<Entry> entries;
    for (const auto& [key, n] : histogram) {
        Rgb8 p = fromKey(key);
        entries.push_back(Entry{{p.r, p.g, p.b}, n});
    }

    struct Cell {
        size_t begin, end;
    };
    std::vector<Cell> cells{{0, entries.size()}};
    const size_t want = 256 - palette.size();
    auto spread = [&](const Cell& cell, int& axis) {
        int best = -1;
        for (int a = 0; a < 3; ++a) {
            int lo = 255, hi = 0;
            for (size_t i = cell.begin; i < cell.end; ++i) {
                lo = std::min(lo, entries[i].c[size_t(a)]);
                hi = std::max(hi, entries[i].c[size_t(a)]);
            }
            if (hi - lo > best) {
                best = hi - lo;
                axis = a;
            }
        }
        return best;
    };
    while (cells.size() < want) {
        // Split the cell with the widest spread weighted by its pixel count.
        size_t pick = cells.size();
        double pickScore = 0;
        int pickAxis = 0;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (cells[i].end - cells[i].begin < 2)
                continue;
            int axis = 0;
            int s = spread(cells[i], axis);
            double count = 0;
            for (size_t e = cells[i].begin; e < cells[i].end; ++e)
                count += entries[e].n;
            double score = s * std::sqrt(count);
            if (s > 0 && score > pickScore) {
                pickScore = score;
                pick = i;
                pickAxis = axis;
            }
        }
        if (pick == cells.size())
            break;
        Cell cell = cells[pick];
        std::sort(entries.begin() + std::ptrdiff_t(cell.begin), entries.begin() + std::ptrdiff_t(cell.end),
                  [pickAxis](const Entry& a, const Entry& b) {
                      if (a.c[size_t(pickAxis)] != b.c[size_t(pickAxis)])
                          return a.c[size_t(pickAxis)] < b.c[size_t(pickAxis)];
                      return a.c < b.c;
                  });
        // Split at the weighted median.
        double total = 0;
        for (size_t e = cell.begin; e < cell.end; ++e)
            total += entries[e].n;
        double acc = 0;
        size_t mid = cell.begin + 1;
        for (size_t e = cell.begin; e < cell.end - 1; ++e) {
            acc += entries[e].n;
            mid = e + 1;
            if (acc >= total / 2)
                break;
        }
        cells[pick] = Cell{cell.begin, mid};
        cells.push_back(Cell{mid, cell.end});
    }
    for (const Cell& cell : cells) {
        double sum[3] = {0, 0, 0}, n = 0;
        for (size_t e = cell.begin; e < cell.end; ++e) {
            for (int a = 0; a < 3; ++a)
                sum[a] += double(entries[e].c[size_t(a)]) * entries[e].n;
            n += entries[e].n;
        }
        palette.push_back(Rgb8{channel(sum[0] / n), channel(sum[1] / n), channel(sum[2] / n)});
    }
    return palette;
}

// An 8-bit palettised .bmp file, BITMAPINFOHEADER, bottom-up rows.
Bytes bmpFile(const Image& img, const std::vector<Rgb8>& keep)
{
    std::vector<Rgb8> pixels;
    pixels.reserve(img.px.size());
    for (const Colour& c : img.px)
        pixels.push_back(opaque(c));
    std::vector<Rgb8> palette = makePalette(pixels, keep);

    std::map<std::uint32_t, std::uint8_t> nearest;
    auto indexOf = [&](const Rgb8& p) {
        auto it = nearest.find(p.key());
        if (it != nearest.end())
            return it->second;
        size_t best = 0;
        long bestD = -1;
        for (size_t i = 0; i < palette.size(); ++i) {
            long dr = long(p.r) - palette[i].r, dg = long(p.g) - palette[i].g, db = long(p.b) - palette[i].b;
            long d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
            if (bestD < 0 || d < bestD) {
                bestD = d;
                best = i;
            }
        }
        nearest[p.key()] = std::uint8_t(best);
        return std::uint8_t(best);
    };

    const int stride = (img.w + 3) / 4 * 4;
    const std::uint32_t imageSize = std::uint32_t(stride * img.h);
    const std::uint32_t offBits = 14 + 40 + 256 * 4;
    Bytes b;
    b.push_back('B');
    b.push_back('M');
    put32(b, offBits + imageSize);  // bfSize
    put16(b, 0);
    put16(b, 0);
    put32(b, offBits);
    putInfoHeader(b, img.w, img.h, 8, imageSize, 256);
    for (size_t i = 0; i < 256; ++i) {
        Rgb8 c = i < palette.size() ? palette[i] : Rgb8{0, 0, 0};
        b.push_back(c.b);
        b.push_back(c.g);
        b.push_back(c.r);
        b.push_back(0);
    }
    for (int y = img.h - 1; y >= 0; --y) {
        for (int x = 0; x < img.w; ++x)
            b.push_back(indexOf(pixels[size_t(y) * size_t(img.w) + size_t(x)]));
        for (int x = img.w; x < stride; ++x)
            b.push_back(0);
    }
    return b;
}

// ---------------------------------------------------------------------------
// The bitmaps
// ---------------------------------------------------------------------------

const char* const kProductName = "Memotak";
const char* const kVersionText = "Version 1.0";

// 66 x 19: the product name in bold italic blue on the notes' yellow.
Image logoBitmap()
{
    Image img(66, 19, kPaleYellow);
    TextStyle st;
    st.scale = 1;
    st.slant = 0.2;
    st.spacing = 1;
    double w = textWidth(kProductName, st);
    double x = std::floor((img.w - w) / 2 + 0.5);
    fill(img, textShape(kProductName, x, 16, st), kLogoBlue);
    return img;
}

// 300 x 234: the notepad, the name and the version on a framed yellow card.
Image splashBitmap()
{
    const int W = 300, H = 234;
    Image img(W, H, kPaleYellow);

    // Ground: the notes' yellow, lighter towards the top left.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            double t = std::clamp((0.45 * (x + 0.5) / W + 0.9 * (y + 0.5) / H) / 1.1, 0.0, 1.0);
            img.at(x, y) = mix(rgb(255, 255, 214), rgb(252, 238, 150), t);
        }

    // Frame: a dark outer line, a golden band, a dark line and a light line.
    auto frame = [&](int inset, int width, const Paint& paint) {
        int a = inset, b = inset + width;
        fill(img, rectShape(a, a, W - a, b), paint);          // top
        fill(img, rectShape(a, H - b, W - a, H - a), paint);  // bottom
        fill(img, rectShape(a, b, b, H - b), paint);          // left
        fill(img, rectShape(W - b, b, W - a, H - b), paint);  // right
    };
    const Colour frameDark = rgb(120, 100, 30);
    frame(0, 1, [=](double, double) { return frameDark; });
    frame(1, 4, linearGradient({0, 0}, rgb(246, 226, 130), {W, H}, rgb(236, 208, 96)));
    frame(5, 1, [=](double, double) { return frameDark; });
    frame(7, 1, [](double, double) { return rgb(255, 250, 215); });

    // The application's picture, large, centred near the top.
    const double k = 3.0;
    Pen pen{W / 2.0 - 16 * k, 14, k};
    drawNotepad32(img, pen, 0.5, true);

    // The name: bold italic, rounded letters, dark blue with a soft shadow.
    TextStyle name;
    name.scale = 3.25;
    name.slant = 0.2;
    name.smooth = 0.5;
    name.spacing = 1;
    const double nameBaseline = 168;
    double nameW = textWidth(kProductName, name);
    double nameX = std::floor((W - nameW) / 2);
    Shape nameShape = textShape(kProductName, nameX, nameBaseline, name);
    fill(img, translated(nameShape, 2.5, 2.5), rgb(110, 90, 0, 0.25));
    fill(img, nameShape, linearGradient({0, nameBaseline - 39}, rgb(40, 60, 255), {0, nameBaseline}, kNoteBlue));

    // A thin rule between name and version.
    const double ruleY = 181;
    fill(img, rectShape(W / 2.0 - 70, ruleY, W / 2.0 + 70, ruleY + 1), [&](double x, double) {
        double t = std::abs(x - W / 2.0) / 70.0;
        return withAlpha(rgb(150, 120, 30), 0.9 * (1 - t * t));
    });

    // The version.
    TextStyle ver;
    ver.scale = 1.0;
    ver.smooth = 0.45;
    ver.spacing = 1.2;
    double verW = textWidth(kVersionText, ver);
    fill(img, textShape(kVersionText, std::floor((W - verW) / 2), 205, ver), rgb(70, 60, 40));
    return img;
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

bool writeIfChanged(const fs::path& path, const Bytes& bytes)
{
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            Bytes old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (old == bytes)
                return false;
        }
    }
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot write " + tmp.string());
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + tmp.string());
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        // Some run-time libraries will not rename over an existing file.
        fs::remove(path, ec);
        fs::rename(tmp, path);
    }
    return true;
}

using IconPainter = void (*)(Image&, int);

struct IconJob {
    int id;
    IconPainter paint;
};

const IconJob kIcons[] = {
    {128, icon128}, {130, icon130}, {131, icon131}, {137, icon137}, {138, icon138}, {150, icon150},
    {151, icon151}, {152, icon152}, {154, icon154}, {157, icon157}, {161, icon161},
};

Bytes makeIcon(IconPainter paint)
{
    std::vector<Image> images;
    for (int size : {16, 32}) {
        Image img(size, size);
        paint(img, size);
        images.push_back(std::move(img));
    }
    return icoFile(images);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: memotak-imagegen OUTDIR\n");
        return 2;
    }
    try {
        fs::path outDir(argv[1]);
        fs::create_directories(outDir);

        std::vector<std::pair<std::string, Bytes>> files;
        for (const IconJob& job : kIcons)
            files.emplace_back("icon" + std::to_string(job.id) + ".ico", makeIcon(job.paint));
        const std::vector<Rgb8> keep = {{255, 255, 175}, {0, 0, 255}, {0, 0, 200}, {255, 255, 255}, {0, 0, 0}};
        files.emplace_back("bitmap153.bmp", bmpFile(logoBitmap(), keep));
        files.emplace_back("bitmap160.bmp", bmpFile(splashBitmap(), keep));

        int written = 0;
        for (const auto& [name, bytes] : files)
            if (writeIfChanged(outDir / name, bytes))
                ++written;
        std::printf("memotak-imagegen: %d of %d files updated in %s\n", written, int(files.size()),
                    outDir.string().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "memotak-imagegen: %s\n", e.what());
        return 1;
    }
    return 0;
}
