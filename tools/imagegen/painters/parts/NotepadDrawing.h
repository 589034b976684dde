// The application's picture: a grey notepad with a spiral binding, a few
// lines of writing and a folded bottom-right corner. Drawn by the icon and,
// large, by the splash.
#pragma once

#include "raster/Image.h"
#include "raster/Pen.h"

namespace imagegen {

// On a 32-unit grid whose edges fall on whole units; outlineUnits is the
// outline's width in units, shadow adds a soft shadow for a coloured ground.
void DrawNotepad(Image& img, const Pen& pen, double outlineUnits, bool shadow);

// The 16-pixel version, with its own grid so every line stays one pixel.
void DrawSmallNotepad(Image& img);

}  // namespace imagegen
