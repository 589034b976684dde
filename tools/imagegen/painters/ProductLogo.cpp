#include <cmath>

#include "font/Text.h"
#include "painters/BitmapPainters.h"
#include "painters/parts/ProductTexts.h"
#include "raster/Rasteriser.h"

namespace imagegen {

// 66 x 19: the product name in bold italic blue on the notes' yellow.
Image PaintProductLogo(const Font& font)
{
    Image img(66, 19, paleYellow);
    TextStyle st;
    st.scale = 1;
    st.slant = 0.2;
    st.spacing = 1;
    double w = TextWidth(font, productName, st);
    double x = std::floor((img.Width() - w) / 2 + 0.5);
    Fill(img, TextShape(font, productName, x, 16, st), logoBlue);
    return img;
}

}  // namespace imagegen
