// One painter per icon. Each gets an empty transparent image of 16 or 32
// pixels and draws its picture at that size.
//
// The button icons (envelope, hand, minimise bar, cross, windows, arrows) are
// loaded at the standard icon size (32 x 32) into buttons of 19 x 13 dialog
// units, about 29 x 21 pixels, which show only the middle of the picture. So
// their 32-pixel image keeps the motif within the middle 22 x 16 pixels;
// their 16-pixel image holds the same motif.
#pragma once

#include "raster/Image.h"

namespace imagegen {

using IconPainter = void (*)(Image& img, int size);

void PaintNotepad(Image& img, int size);             // the application's picture
void PaintEnvelopeWithArrows(Image& img, int size);  // new message
void PaintOpenHand(Image& img, int size);            // drag handle
void PaintMinimiseBar(Image& img, int size);         // hide
void PaintDeleteCross(Image& img, int size);         // delete
void PaintCrossedOutBar(Image& img, int size);       // user status: no session
void PaintOneComputer(Image& img, int size);         // user status: one computer
void PaintTwoComputers(Image& img, int size);        // user status: two computers
void PaintStopSign(Image& img, int size);            // not connected
void PaintOverlappingWindows(Image& img, int size);  // restore all
void PaintArrowsAtWindow(Image& img, int size);      // reply

}  // namespace imagegen
