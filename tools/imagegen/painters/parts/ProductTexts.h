// The texts the bitmaps show.
#pragma once

namespace imagegen {

constexpr const char* kProductName = "Memotak";
constexpr const char* kVersionText = "Version 1.0";

}  // namespace imagegen
