#include "table/ImageGenerator.h"

#include "formats/OutputFile.h"
#include "table/ImageFiles.h"
#include "table/ImageTable.h"
#include "table/ResourceScript.h"

namespace imagegen {

int ImageGenerator::Run(const std::filesystem::path& outDir) const
{
    std::filesystem::create_directories(outDir);
    int written = WriteImages(outDir);
    if (WriteFragment(outDir, written > 0))
        ++written;
    return written;
}

int ImageGenerator::FileCount() { return int(ImageTable().size()) + 1; }

int ImageGenerator::WriteImages(const std::filesystem::path& outDir) const
{
    int written = 0;
    for (const ImageEntry& entry : ImageTable())
        if (WriteIfChanged(outDir / FileNameOf(entry), DrawImageFile(entry, font_)))
            ++written;
    return written;
}

bool ImageGenerator::WriteFragment(const std::filesystem::path& outDir, bool imagesChanged)
{
    // The build lets the resource script depend on the fragment alone, so the
    // fragment is rewritten whenever an image changed, even if its text did not.
    const std::filesystem::path path = outDir / resourceScriptName;
    const Bytes text = ResourceScriptFragment(ImageTable());
    if (!imagesChanged)
        return WriteIfChanged(path, text);
    WriteFile(path, text);
    return true;
}

}  // namespace imagegen
