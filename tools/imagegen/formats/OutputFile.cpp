/*
 * Replaces a file on disk only when its contents would change. The new bytes are compared with the
 * old ones first; when they differ, they go to a neighbouring temporary file, which is then
 * renamed over the target.
 */
#include "formats/OutputFile.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace imagegen {

namespace fs = std::filesystem;

namespace {

bool HoldsBytes(const fs::path& path, const Bytes& bytes)
{
    std::ifstream in(path, std::ios::binary);
    // A file that is missing or cannot be opened counts as different, so it gets written.
    if (!in)
        return false;
    Bytes old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return old == bytes;
}

void WriteTemporary(const fs::path& tmp, const Bytes& bytes)
{
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + tmp.string());
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + tmp.string());
}

}  // namespace

void WriteFile(const fs::path& path, const Bytes& bytes)
{
    fs::path tmp = path;
    // Appends to the name itself: "icon128.ico" becomes "icon128.ico.tmp" in the same directory.
    tmp += ".tmp";
    WriteTemporary(tmp, bytes);
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        // Some run-time libraries will not rename over an existing file.
        fs::remove(path, ec);
        // This overload throws, so a second failure reaches the caller.
        fs::rename(tmp, path);
    }
}

bool WriteIfChanged(const fs::path& path, const Bytes& bytes)
{
    if (HoldsBytes(path, bytes))
        return false;
    WriteFile(path, bytes);
    return true;
}

}  // namespace imagegen
