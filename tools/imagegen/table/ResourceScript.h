// The resource script fragment that res/Memotak.rc includes: one ICON or
// BITMAP statement per entry of the image table.
#pragma once

#include <span>

#include "formats/Bytes.h"
#include "table/ImageTable.h"

namespace imagegen {

// The name of the fragment next to the images.
constexpr const char* resourceScriptName = "images.rc";

Bytes ResourceScriptFragment(std::span<const ImageEntry> images);

}  // namespace imagegen
