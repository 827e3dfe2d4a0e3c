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

}  // namespace tavrin::testing
