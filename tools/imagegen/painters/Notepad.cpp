/*
 * Uses the hand-fitted drawing at 16 pixels and the 32-unit one, at one pixel per unit, otherwise.
 */
#include "painters/IconPainters.h"
#include "painters/parts/NotepadDrawing.h"

namespace imagegen {

void PaintNotepad(Image& img, int size)
{
    if (size == 16)
        DrawSmallNotepad(img);
    else
        DrawNotepad(img, Pen{}, 1, false);
}

}  // namespace imagegen
