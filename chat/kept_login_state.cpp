/*
 * Keeps the web login across runs as a small JSON file. Loading never throws: a missing, oversized
 * or unparsable file gives nullopt, and so do another format number, a missing or non-text field,
 * an empty session_origin, uin, sid or skey, or a uin that is not all digits. Saving writes a
 * temporary file beside the target, syncs it and renames it over the target. The path therefore
 * holds either the old state or the whole new one.
 */
#include "chat/kept_login_state.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tavrin::web {
namespace {

using nlohmann::json;

// A state file past 1 MiB is not read.
constexpr size_t kMaxStateSize = 1u << 20;
// Written into every state; a file holding any other value is not loaded.
constexpr int kFormat = 1;

// Retries reads cut short by a signal. Fails on a read error, or once more than kMaxStateSize
// bytes have been gathered.
bool read_whole(int fd, std::string& out)
{
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > kMaxStateSize)
            return false;
    }
}

// Loops over short writes; a write of zero bytes fails rather than looping for ever.
bool write_whole(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A missing or non-string member returns false, which makes the whole load fail.
bool text_member(const json& doc, const char* key, std::string& out)
{
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::optional<KeptLoginState> load_kept_login_state(const std::string& path) noexcept
{
    try {
        // O_NOFOLLOW makes open fail when the path is a symbolic link, so a link there reads as no
        // state.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return std::nullopt;
        std::string data;
        bool ok = read_whole(fd, data);
        ::close(fd);
        if (!ok)
            return std::nullopt;
        // With exceptions turned off, the parser returns a discarded value instead of throwing.
        json doc = json::parse(data, nullptr, false);
        if (doc.is_discarded() || !doc.is_object())
            return std::nullopt;
        auto format = doc.find("format");
        if (format == doc.end() || !format->is_number_integer() || format->get<int>() != kFormat)
            return std::nullopt;
        KeptLoginState state;
        if (!text_member(doc, "session_origin", state.session_origin) || !text_member(doc, "uin", state.uin)
            || !text_member(doc, "sid", state.sid) || !text_member(doc, "skey", state.skey)
            || !text_member(doc, "pass_ticket", state.pass_ticket)
            || !text_member(doc, "device_id", state.device_id)
            || !text_member(doc, "user_name", state.user_name))
            return std::nullopt;
        // pass_ticket, device_id and user_name must be text but may be empty; these four may not
        // be empty.
        if (state.session_origin.empty() || state.uin.empty() || state.sid.empty() || state.skey.empty())
            return std::nullopt;
        for (char c : state.uin)
            if (c < '0' || c > '9')
                return std::nullopt;
        // Only a uin of at most 19 digits is accepted, the same bound parse_login_xml puts on
        // wxuin.
        if (state.uin.size() > 19)
            return std::nullopt;
        auto cookies = doc.find("cookies");
        if (cookies == doc.end() || !cookies->is_array())
            return std::nullopt;
        for (const json& line : *cookies) {
            if (!line.is_string())
                return std::nullopt;
            state.cookies.push_back(line.get<std::string>());
        }
        return state;
    } catch (...) {
        return std::nullopt;
    }
}

void save_kept_login_state(const std::string& path, const KeptLoginState& state)
{
    json doc = {
        {"format", kFormat},
        {"session_origin", state.session_origin},
        {"uin", state.uin},
        {"sid", state.sid},
        {"skey", state.skey},
        {"pass_ticket", state.pass_ticket},
        {"device_id", state.device_id},
        {"user_name", state.user_name},
        {"cookies", state.cookies},
    };
    // Invalid UTF-8 in a cookie must not make the state unwritable.
    std::string data = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";

    // The temporary name sits beside the target, so the final rename stays within one file system.
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    // mkstemp creates the file owner-only; the state never exists with
    // looser rights, not even for a moment.
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error(std::string("cannot create the login state: ") + std::strerror(errno));
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_whole(fd, data) && ::fsync(fd) == 0;
    // errno is taken here because close could change it.
    int saved_errno = errno;
    ok = (::close(fd) == 0) && ok;
    // rename replaces the target in one step; a reader never sees a partly written state.
    if (ok && ::rename(name.data(), path.c_str()) != 0) {
        saved_errno = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(name.data());
        throw std::runtime_error(std::string("cannot write the login state: ") + std::strerror(saved_errno));
    }
}

// Failures, a missing file included, are ignored.
void delete_kept_login_state(const std::string& path) noexcept
{
    ::unlink(path.c_str());
}

}  // namespace tavrin::web
