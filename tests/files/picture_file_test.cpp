#include "files/picture_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The outcome as another user than root sees it: root reads a file whatever
// its mode says.
std::string outcome_without_root(const std::string& path)
{
    if (::geteuid() != 0)
        return outcome(path);
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return "no pipe";
    // Whatever waits in the output buffers is the parent's to print.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::string result = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? outcome(path) : "cannot drop root";
        ssize_t ignored = ::write(pipe_ends[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    ::waitpid(child, nullptr, 0);
    return result;
}

struct PictureCase {
    const char* name;
    std::function<void(const testing::ScratchDir&)> prepare;
    std::string expected;  // the outcome, or its start for an error
    bool without_root = false;
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class ReadPictureFile : public ::testing::TestWithParam<PictureCase> {};

TEST_P(ReadPictureFile, GivesTheBytesOrAFailureOfTheSend)
{
    testing::ScratchDir dir;
    GetParam().prepare(dir);
    const std::string path = kPicture;  // as the reply rules name it, in the working folder
    std::string result;
    if (GetParam().without_root) {
        // Forked from this thread alone, with no other thread running.
        result = outcome_without_root(path);
    } else {
        // A FIFO must not hold the reader: it has ten seconds where it needs none.
        auto reading = std::async(std::launch::async, [&] { return outcome(path); });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // let the reader go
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
        PictureCase{"Ordinary", [](const auto& dir) { dir.write(kPicture, kJpeg); }, "picture: " + kJpeg},
        PictureCase{"AtTheLimit",
                    [](const auto& dir) { dir.write(kPicture, std::string(kPictureFileLimit, 'p')); },
                    "picture: " + std::string(kPictureFileLimit, 'p')},
        PictureCase{"Missing", [](const auto&) {},
                    "error: cannot open the picture file " + kPicture + ": No such file or directory"},
        PictureCase{"Folder", [](const auto& dir) { fs::create_directory(dir.path() / kPicture); },
                    "error: the picture file " + kPicture + " is not a regular file"},
        PictureCase{"Fifo", [](const auto& dir) { ::mkfifo((dir.path() / kPicture).c_str(), 0600); },
                    "error: the picture file " + kPicture + " is not a regular file"},
        PictureCase{"Unreadable",
                    [](const auto& dir) {
                        dir.write(kPicture, kJpeg);
                        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
                        fs::permissions(dir.path() / kPicture, fs::perms::none);
                    },
                    "error: cannot open the picture file " + kPicture + ": Permission denied", true},
        PictureCase{"Empty", [](const auto& dir) { dir.write(kPicture, ""); },
                    "error: the picture file " + kPicture + " is empty"},
        PictureCase{"OneByteOverTheLimit",
                    [](const auto& dir) { dir.write(kPicture, std::string(kPictureFileLimit + 1, 'p')); },
                    "error: the picture file " + kPicture + " is larger than 20 MiB"},
        // Sparse: what its size says is never read.
        PictureCase{"Huge",
                    [](const auto& dir) {
                        dir.write(kPicture, "");
                        fs::resize_file(dir.path() / kPicture, 1ull << 34);
                    },
                    "error: the picture file " + kPicture + " is larger than 20 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
