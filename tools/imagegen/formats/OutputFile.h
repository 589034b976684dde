// Writing the generated files.
#pragma once

#include <filesystem>

#include "formats/Bytes.h"

namespace imagegen {

// Writes the bytes unless the file already holds them, so that the file's
// time stamp changes only with its contents and a rebuild after an unrelated
// edit recompiles no resources. Returns whether the file was written.
bool WriteIfChanged(const std::filesystem::path& path, const Bytes& bytes);

// Writes the bytes whatever the file holds (through a temporary file, so
// that a reader never sees half a file).
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);

}  // namespace imagegen
