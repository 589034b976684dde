#include <algorithm>
#include <cmath>

#include "font/Text.h"
#include "painters/BitmapPainters.h"
#include "painters/parts/NotepadDrawing.h"
#include "painters/parts/ProductTexts.h"
#include "raster/Rasteriser.h"

namespace imagegen {

namespace {

constexpr int splashWidth = 300, height = 234;

// The notes' yellow, lighter towards the top left.
void DrawGround(Image& img)
{
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < splashWidth; ++x) {
            double t = std::clamp((0.45 * (x + 0.5) / splashWidth + 0.9 * (y + 0.5) / height) / 1.1, 0.0, 1.0);
            img.At(x, y) = Mix(Rgb(255, 255, 214), Rgb(252, 238, 150), t);
        }
}

// A band 'width' pixels wide, 'inset' pixels in from the edges.
void DrawBand(Image& img, int inset, int width, const Paint& paint)
{
    const int W = splashWidth, H = height;
    int a = inset, b = inset + width;
    Fill(img, Shape::Rect(a, a, W - a, b), paint);          // top
    Fill(img, Shape::Rect(a, H - b, W - a, H - a), paint);  // bottom
    Fill(img, Shape::Rect(a, b, b, H - b), paint);          // left
    Fill(img, Shape::Rect(W - b, b, W - a, H - b), paint);  // right
}

// A dark outer line, a golden band, a dark line and a light line.
void DrawFrame(Image& img)
{
    const Colour frameDark = Rgb(120, 100, 30);
    DrawBand(img, 0, 1, SolidPaint(frameDark));
    DrawBand(img, 1, 4, LinearGradient({0, 0}, Rgb(246, 226, 130), {splashWidth, height}, Rgb(236, 208, 96)));
    DrawBand(img, 5, 1, SolidPaint(frameDark));
    DrawBand(img, 7, 1, SolidPaint(Rgb(255, 250, 215)));
}

// The application's picture, large, centred near the top.
void DrawPicture(Image& img)
{
    const double k = 3.0;
    Pen pen{splashWidth / 2.0 - 16 * k, 14, k};
    DrawNotepad(img, pen, 0.5, true);
}

// The name: bold italic, rounded letters, dark blue with a soft shadow.
void DrawName(Image& img, const Font& font)
{
    TextStyle name;
    name.scale = 3.25;
    name.slant = 0.2;
    name.smooth = 0.5;
    name.spacing = 1;
    const double baseline = 168;
    double nameW = TextWidth(font, productName, name);
    double nameX = std::floor((splashWidth - nameW) / 2);
    Shape nameShape = TextShape(font, productName, nameX, baseline, name);
    Fill(img, nameShape.Translated(2.5, 2.5), Rgb(110, 90, 0, 0.25));
    Fill(img, nameShape, LinearGradient({0, baseline - 39}, Rgb(40, 60, 255), {0, baseline}, noteBlue));
}

// A thin rule between name and version, fading towards its ends.
void DrawRule(Image& img)
{
    const double ruleY = 181;
    const double mid = splashWidth / 2.0;
    Fill(img, Shape::Rect(mid - 70, ruleY, mid + 70, ruleY + 1), [mid](double x, double) {
        double t = std::abs(x - mid) / 70.0;
        return WithAlpha(Rgb(150, 120, 30), 0.9 * (1 - t * t));
    });
}

void DrawVersion(Image& img, const Font& font)
{
    TextStyle ver;
    ver.scale = 1.0;
    ver.smooth = 0.45;
    ver.spacing = 1.2;
    double verW = TextWidth(font, versionText, ver);
    Fill(img, TextShape(font, versionText, std::floor((splashWidth - verW) / 2), 205, ver), Rgb(70, 60, 40));
}

}  // namespace

// The notepad, the name and the version on a framed yellow card.
Image PaintSplash(const Font& font)
{
    Image img(splashWidth, height, paleYellow);
    DrawGround(img);
    DrawFrame(img);
    DrawPicture(img);
    DrawName(img, font);
    DrawRule(img);
    DrawVersion(img, font);
    return img;
}

}  // namespace imagegen
