#include "formats/InfoHeader.h"

namespace imagegen {

void PutInfoHeader(Bytes& b, int w, int h, int bits, std::uint32_t imageSize, std::uint32_t coloursUsed)
{
    Put32(b, 40);                 // biSize
    Put32(b, std::uint32_t(w));   // biWidth
    Put32(b, std::uint32_t(h));   // biHeight (positive: bottom-up)
    Put16(b, 1);                  // biPlanes
    Put16(b, unsigned(bits));     // biBitCount
    Put32(b, 0);                  // biCompression = BI_RGB
    Put32(b, imageSize);          // biSizeImage
    Put32(b, 0);                  // biXPelsPerMeter
    Put32(b, 0);                  // biYPelsPerMeter
    Put32(b, coloursUsed);        // biClrUsed
    Put32(b, 0);                  // biClrImportant
}

}  // namespace imagegen
