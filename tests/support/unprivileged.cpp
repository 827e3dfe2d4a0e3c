/*
 * Runs a callback under a plain user id and brings its string back. As root, a forked child gives
 * the folder tree to kUnprivilegedId, drops its groups, gid and uid, runs the body and writes the
 * answer into a pipe. The parent keeps the answer only if the child exited with status 0.
 */
#include "tests/support/unprivileged.h"

#include <string>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::testing {

std::optional<std::string> as_plain_user(const std::filesystem::path& folder,
                                         const std::function<std::string()>& body)
{
    if (::geteuid() != 0)
        return body();
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::error_code ignored;
        if (::chown(folder.c_str(), kUnprivilegedId, kUnprivilegedId) != 0)
            ::_exit(3);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored))
            if (::lchown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId) != 0)
                ::_exit(3);
        // Groups and gid are changed first, because once setuid gives up root they could no longer
        // be changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0)
            ::_exit(3);
        const std::string answer = body();
        if (::write(pipe_fds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
            ::_exit(4);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buffer[4096];
    // Reads until end of file, which comes when the child exits, since the parent has already
    // closed its own write end.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return answer;
}

}  // namespace tavrin::testing
