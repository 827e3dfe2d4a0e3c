// A fresh working directory for one test: created empty, entered, and
// left and removed again when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin::testing {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to `name` inside the directory, as they stand.
    void write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

// `path` in UTF-8, as the program's own calls take it.
std::string utf8(const std::filesystem::path& path);
// The path that the UTF-8 `text` names.
std::filesystem::path path_of(const std::string& text);

}  // namespace tavrin::testing
