// The texts the bitmaps show.
#pragma once

namespace imagegen {

constexpr const char* productName = "Memotak";
constexpr const char* versionText = "Version 1.0";

}  // namespace imagegen
