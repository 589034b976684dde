/*
 * Turns image entries into the bytes of a resource script: a heading comment, then one line per
 * entry in the order given.
 */
#include "table/ResourceScript.h"

#include <string>

namespace imagegen {

namespace {

std::string Statement(const ImageEntry& entry)
{
    const char* type = entry.kind == ImageKind::Icon ? "ICON" : "BITMAP";
    // An icon entry with id 128 becomes: 128 ICON "icon128.ico"
    return std::to_string(entry.id) + " " + type + " \"" + FileNameOf(entry) + "\"\n";
}

}  // namespace

Bytes ResourceScriptFragment(std::span<const ImageEntry> images)
{
    std::string text = "// Written by memotak-imagegen from its image table; edit the table, not this file.\n";
    for (const ImageEntry& entry : images)
        text += Statement(entry);
    return Bytes(text.begin(), text.end());
}

}  // namespace imagegen
