/*
 * Creates a randomly named directory under the system temporary directory, open to its owner only.
 * It makes that directory the current directory for the object's lifetime. On destruction it
 * returns to the previous directory and deletes the new one with everything in it.
 */
#include "tests/support/scratch_dir.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace tavrin::testing {

// previous_ is captured before anything changes so the destructor can return there.
ScratchDir::ScratchDir() : previous_(std::filesystem::current_path())
{
    std::random_device random;
    // The 36 values map to digits and lowercase letters: 3 gives '3' and 12 gives 'c'.
    std::uniform_int_distribution<unsigned> pick(0, 35);
    // Up to 100 random names are tried. create_directory returns false when the name already
    // exists, so a clash just moves on to the next name.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        std::string name = "tavrin-test-";
        for (int i = 0; i < 8; ++i) {
            const unsigned c = pick(random);
            name += static_cast<char>(c < 10 ? '0' + c : 'a' + c - 10);
        }
        const std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error))
            path_ = candidate;
    }
    if (path_.empty())
        throw std::runtime_error("cannot create a scratch directory");
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    // Leaves the directory before removing it. The error_code overloads keep the destructor from
    // throwing.
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const
{
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string utf8(const std::filesystem::path& path)
{
    // u8string holds char8_t, which is copied byte by byte into a std::string. path_of does the
    // reverse.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_of(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace tavrin::testing
