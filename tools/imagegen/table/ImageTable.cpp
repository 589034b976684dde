/*
 * Pairs resource ids with painters in a constant array and derives each file name from id and kind
 * alone, so whoever asks gets the same name. The span handed out views static storage and stays
 * valid throughout the run.
 */
#include "table/ImageTable.h"

#include "resource.h"

namespace imagegen {

namespace {

// Icon and Bitmap each set the painter of their own kind and leave the other null, so `kind` must
// be checked before a painter is called.
constexpr ImageEntry Icon(int id, IconPainter paint) { return ImageEntry{id, ImageKind::Icon, paint, nullptr}; }

constexpr ImageEntry Bitmap(int id, BitmapPainter paint)
{
    return ImageEntry{id, ImageKind::Bitmap, nullptr, paint};
}

// In the order of the resource script.
constexpr ImageEntry images[] = {
    Icon(IDI_MEMOTAK, PaintNotepad),
    Icon(IDI_NEWMESSAGE, PaintEnvelopeWithArrows),
    Icon(IDI_DRAGHAND, PaintOpenHand),
    Icon(IDI_HIDE, PaintMinimiseBar),
    Icon(IDI_DELETE, PaintDeleteCross),
    Icon(IDI_STATUS0, PaintCrossedOutBar),
    Icon(IDI_STATUS1, PaintOneComputer),
    Icon(IDI_STATUS2, PaintTwoComputers),
    Icon(IDI_STOP, PaintStopSign),
    Icon(IDI_RESTOREALL, PaintOverlappingWindows),
    Icon(IDI_REPLY, PaintArrowsAtWindow),
    Bitmap(IDB_LOGO, PaintProductLogo),
    Bitmap(IDB_SPLASH, PaintSplash),
};

}  // namespace

std::span<const ImageEntry> ImageTable() { return images; }

std::string FileNameOf(const ImageEntry& entry)
{
    if (entry.kind == ImageKind::Icon)
        return "icon" + std::to_string(entry.id) + ".ico";
    return "bitmap" + std::to_string(entry.id) + ".bmp";
}

}  // namespace imagegen
