#include "files/picture_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "tests/support/file_rights.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

const std::string kPicture = "mobrek.jpg";

// What reading the picture came to: "picture: " and its bytes, or "error: "
// and what the failure says.
std::string outcome(const std::string& path)
{
    try {
        return "picture: " + read_picture_file(path);
    } catch (const PictureFileError& e) {
        return "error: " + std::string(e.what());
    } catch (const std::exception& e) {
        return "other failure: " + std::string(e.what());
    }
}

struct PictureCase {
    const char* name;
    std::function<bool(const testing::ScratchDir&)> prepare;  // false where this system cannot make the case
    std::string expected;  // the outcome, or its start for an error
    bool without_root = false;
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class ReadPictureFile : public ::testing::TestWithParam<PictureCase> {};

TEST_P(ReadPictureFile, GivesTheBytesOrAFailureOfTheSend)
{
    testing::ScratchDir dir;
    if (!GetParam().prepare(dir))
        GTEST_SKIP() << "this system cannot make the case";
    const std::string path = kPicture;  // as the reply rules name it, in the working folder
    std::string result;
    if (GetParam().without_root) {
        // Root reads a file whatever its mode says. Forked from this thread
        // alone, with no other thread running.
        std::optional<std::string> plain = testing::as_plain_user_where_possible(testing::utf8(dir.path()),
                                                                                 [&] { return outcome(path); });
        if (!plain)
            GTEST_SKIP() << "cannot run as a plain user here";
        result = *plain;
    } else {
        // A FIFO must not hold the reader: it has ten seconds where it needs none.
        auto reading = std::async(std::launch::async, [&] { return outcome(path); });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::ofstream(path).close();  // let the reader go
            FAIL() << "reading the picture blocked";
        }
        result = reading.get();
    }
    if (GetParam().expected.rfind("error: ", 0) == 0)
        EXPECT_EQ(result.substr(0, GetParam().expected.size()), GetParam().expected) << result;
    else
        EXPECT_EQ(result, GetParam().expected);
}

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + "rest of the picture\xFF\xD9";

INSTANTIATE_TEST_SUITE_P(
    PictureFile, ReadPictureFile,
    ::testing::Values(
        PictureCase{"Ordinary", [](const auto& dir) { return dir.write(kPicture, kJpeg), true; }, "picture: " + kJpeg},
        PictureCase{"AtTheLimit",
                    [](const auto& dir) { return dir.write(kPicture, std::string(kPictureFileLimit, 'p')), true; },
                    "picture: " + std::string(kPictureFileLimit, 'p')},
        PictureCase{"Missing", [](const auto&) { return true; },
                    "error: cannot open the picture file " + kPicture + ": No such file or directory"},
        PictureCase{"Folder", [](const auto& dir) { return fs::create_directory(dir.path() / kPicture); },
                    "error: the picture file " + kPicture + " is not a regular file"},
        PictureCase{"Fifo", [](const auto&) { return testing::make_pipe(kPicture); },
                    "error: the picture file " + kPicture + " is not a regular file"},
        PictureCase{"Unreadable",
                    [](const auto& dir) {
                        dir.write(kPicture, kJpeg);
                        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
                        fs::permissions(dir.path() / kPicture, fs::perms::none);
                        return true;
                    },
                    "error: cannot open the picture file " + kPicture + ": Permission denied", true},
        PictureCase{"Empty", [](const auto& dir) { return dir.write(kPicture, ""), true; },
                    "error: the picture file " + kPicture + " is empty"},
        PictureCase{"OneByteOverTheLimit",
                    [](const auto& dir) { return dir.write(kPicture, std::string(kPictureFileLimit + 1, 'p')), true; },
                    "error: the picture file " + kPicture + " is larger than 20 MiB"},
        // Sparse: what its size says is never read.
        PictureCase{"Huge",
                    [](const auto& dir) {
                        dir.write(kPicture, "");
                        fs::resize_file(dir.path() / kPicture, 1ull << 34);
                        return true;
                    },
                    "error: the picture file " + kPicture + " is larger than 20 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
