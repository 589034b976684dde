// An online copy of the store into a new file, taken a slice at a time so
// that the server serves on between slices.
#pragma once

#include <string>

namespace memotak {

class StoreCopy {
public:
    enum class Progress { More, Done, Failed };

    virtual ~StoreCopy() = default;
    // Copies up to `pages` pages. Call it only between turns: a slice taken
    // inside an open transaction would copy writes that may yet be rolled back.
    virtual Progress Copy(int pages) = 0;
    virtual const std::string& error() const = 0;
    virtual const std::string& path() const = 0;
};

}  // namespace memotak
