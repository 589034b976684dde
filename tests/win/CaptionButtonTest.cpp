// The caption buttons of the program's captioned windows (the information,
// Configuration and About dialogs, message boxes), as the system draws them:
// their symbols come from the Marlett font, and a machine (or a test bed)
// without it draws each one as a letter of another font, "r" for the close
// box. These tests hold the machine the tests and the screenshots run on to
// what Windows has.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A 32-bit top-down picture to draw into and read back.
class Canvas {
public:
    Canvas(int width, int height) : width_(width), height_(height)
    {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc_ = ::CreateCompatibleDC(nullptr);
        bitmap_ = ::CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
        old_ = ::SelectObject(dc_, bitmap_);
    }
    ~Canvas()
    {
        ::SelectObject(dc_, old_);
        ::DeleteObject(bitmap_);
        ::DeleteDC(dc_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    HDC Dc() const { return dc_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    COLORREF At(int x, int y) const
    {
        ::GdiFlush();
        const DWORD pixel = bits_[y * width_ + x];
        return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
    }

private:
    int width_;
    int height_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    DWORD* bits_ = nullptr;
};

// The pixels of `colour` inside `area`, as a mask row by row.
std::vector<std::vector<bool>> MaskOf(const Canvas& canvas, RECT area, COLORREF colour)
{
    std::vector<std::vector<bool>> mask;
    for (int y = area.top; y < area.bottom; ++y) {
        auto& row = mask.emplace_back();
        for (int x = area.left; x < area.right; ++x) row.push_back(canvas.At(x, y) == colour);
    }
    return mask;
}

// How far a mask is from its own mirror image, left to right about the
// middle of what it covers: 0 for a cross, near 1 for a letter "r".
double MirrorMismatch(const std::vector<std::vector<bool>>& mask, int* covered)
{
    int left = INT_MAX;
    int right = -1;
    *covered = 0;
    for (const auto& row : mask) {
        for (int x = 0; x < static_cast<int>(row.size()); ++x) {
            if (!row[x]) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            ++*covered;
        }
    }
    if (*covered == 0) return 1.0;
    int unmatched = 0;
    for (const auto& row : mask) {
        for (int x = left; x <= right; ++x) {
            if (row[x] && !row[left + right - x]) ++unmatched;
        }
    }
    return static_cast<double>(unmatched) / *covered;
}

TEST(CaptionButtons, TheMarlettFontIsThere)
{
    HFONT font = ::CreateFontW(-16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, SYMBOL_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Marlett");
    ASSERT_NE(font, nullptr);
    HDC dc = ::CreateCompatibleDC(nullptr);
    HGDIOBJ old = ::SelectObject(dc, font);
    wchar_t face[LF_FACESIZE] = {};
    ::GetTextFaceW(dc, LF_FACESIZE, face);
    ::SelectObject(dc, old);
    ::DeleteDC(dc);
    ::DeleteObject(font);
    EXPECT_EQ(std::wstring(face), L"Marlett") << "a request for Marlett got another face";
}

// The close box, as a caption draws it: a cross, the same seen in a mirror.
TEST(CaptionButtons, TheCloseBoxShowsACross)
{
    const int width = ::GetSystemMetrics(SM_CXSIZE) * 2;
    const int height = ::GetSystemMetrics(SM_CYSIZE) * 2;
    Canvas canvas(width, height);
    RECT box{0, 0, width, height};
    ::DrawFrameControl(canvas.Dc(), &box, DFC_CAPTION, DFCS_CAPTIONCLOSE);
    // Inside the button's edges, the symbol is drawn in the button text's
    // colour.
    const RECT inside{4, 4, width - 4, height - 4};
    int covered = 0;
    const double mismatch = MirrorMismatch(MaskOf(canvas, inside, ::GetSysColor(COLOR_BTNTEXT)), &covered);
    EXPECT_GE(covered, 8) << "the close box shows no symbol";
    EXPECT_LT(mismatch, 0.15) << "the close box's symbol is no cross: " << covered << " pixels, "
                              << static_cast<int>(mismatch * 100) << "% without their mirror image";
}

}  // namespace
