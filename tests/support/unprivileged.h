// Running part of a test as a user without privileges: root may write a
// read-only folder and read another user's files, so what the program does
// where it cannot is only seen under a plain user id.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::testing {

// The user id the tests drop to when they run as root (nobody's).
inline constexpr unsigned kUnprivilegedId = 65534;

// Runs `body` as a plain user and returns what it returns. As root, in a
// child process under kUnprivilegedId, `folder` and what it holds given to
// that user first; otherwise in this process, as the user the tests run as.
// Nothing when the child could not drop its privileges (the test is then
// skipped) or ended without an answer.
std::optional<std::string> as_plain_user(const std::filesystem::path& folder,
                                         const std::function<std::string()>& body);

}  // namespace tavrin::testing
