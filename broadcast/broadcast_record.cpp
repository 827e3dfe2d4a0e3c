#include "broadcast/broadcast_record.h"

#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "files/digest.h"
#include "files/private_file.h"

namespace tavrin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// 1: one JSON document, written whole after every recipient. 2: a header
// line, then a line for each recipient reached (or name counted), appended.
constexpr int kWholeFormat = 1;
constexpr int kLineFormat = 2;
// Room for the names of tens of thousands of recipients.
constexpr size_t kMaxRecordSize = 64u << 20;
constexpr const char* kWhat = "the broadcast record";

const char* audience_name(BroadcastAudience audience)
{
    return audience == BroadcastAudience::Friends ? "friends" : "groups";
}

std::optional<BroadcastAudience> audience_named(const json& name)
{
    if (name == "friends")
        return BroadcastAudience::Friends;
    if (name == "groups")
        return BroadcastAudience::GroupChats;
    return std::nullopt;
}

bool is_digest(const json& value)
{
    if (!value.is_string())
        return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The names and count of one entry, or nothing when they are not sound.
std::optional<std::pair<RecipientKey, size_t>> counted_key(const json& entry)
{
    const json& nick = entry.value("NickName", json());
    const json& remark = entry.value("RemarkName", json());
    const json& count = entry.value("count", json());
    if (!nick.is_string() || !remark.is_string() || !count.is_number_unsigned() || count.get<size_t>() == 0)
        return std::nullopt;
    return std::make_pair(RecipientKey{nick.get<std::string>(), remark.get<std::string>()}, count.get<size_t>());
}

// One audience's record in the whole format, or nothing when it is not one
// of ours.
std::optional<BroadcastProgress> progress_from(const json& doc)
{
    if (!doc.is_object() || doc.size() != 2 || !doc.contains("text") || !is_digest(doc["text"]))
        return std::nullopt;
    const json& reached = doc.value("reached", json());
    if (!reached.is_array())
        return std::nullopt;
    BroadcastProgress progress;
    progress.digest = doc["text"].get<std::string>();
    for (const json& entry : reached) {
        if (!entry.is_object() || entry.size() != 3)
            return std::nullopt;
        std::optional<std::pair<RecipientKey, size_t>> counted = counted_key(entry);
        if (!counted || !progress.reached.emplace(*counted).second)
            return std::nullopt;
    }
    return progress;
}

// The whole format: true when `doc` is a sound record of it.
bool read_whole_format(const json& doc, std::map<BroadcastAudience, BroadcastProgress>& audiences)
{
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it.key() == "format")
            continue;
        std::optional<BroadcastAudience> audience = audience_named(it.key());
        std::optional<BroadcastProgress> progress = progress_from(it.value());
        if (!audience || !progress)
            return false;
        audiences[*audience] = *progress;
    }
    return true;
}

struct Entry {
    BroadcastAudience audience;
    std::string digest;
    RecipientKey key;
    size_t count;
    std::string user_name;  // empty in the lines of an earlier version, and in a count of names alone
};

std::optional<Entry> entry_from(const std::string& line)
{
    json doc = json::parse(line, nullptr, false);
    if (!doc.is_object())
        return std::nullopt;
    const json& user = doc.value("UserName", json());
    if (doc.size() != (doc.contains("UserName") ? 6u : 5u) || (doc.contains("UserName") && !user.is_string()))
        return std::nullopt;
    std::optional<BroadcastAudience> audience = audience_named(doc.value("audience", json()));
    const json& digest = doc.value("text", json());
    std::optional<std::pair<RecipientKey, size_t>> counted = counted_key(doc);
    if (!audience || !is_digest(digest) || !counted)
        return std::nullopt;
    return Entry{*audience, digest.get<std::string>(), counted->first, counted->second,
                 user.is_string() ? user.get<std::string>() : ""};
}

std::string header_line()
{
    return json{{"format", kLineFormat}}.dump() + "\n";
}

std::string entry_line(BroadcastAudience audience, const std::string& digest, const RecipientKey& key, size_t count,
                       const std::string& user_name)
{
    ordered_json line = {{"audience", audience_name(audience)}, {"text", digest}, {"NickName", key.nick_name},
                         {"RemarkName", key.remark_name}};
    if (!user_name.empty())
        line["UserName"] = user_name;
    line["count"] = count;
    // A name with broken UTF-8 must not make the record unwritable.
    return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// The line format: true when `data` is a record of it. Lines that cannot be
// read (the last one cut short by a crash, say) are left out and counted.
bool read_line_format(const std::string& data, std::map<BroadcastAudience, BroadcastProgress>& audiences,
                      size_t& left_out)
{
    const size_t first_end = data.find('\n');
    if (first_end == std::string::npos || data.compare(0, first_end + 1, header_line()) != 0)
        return false;
    for (size_t at = first_end + 1; at < data.size();) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos)
            end = data.size();
        const std::string line = data.substr(at, end - at);
        at = end + 1;
        if (line.empty())
            continue;
        std::optional<Entry> entry = entry_from(line);
        if (!entry) {
            ++left_out;
            continue;
        }
        BroadcastProgress& progress = audiences[entry->audience];
        if (progress.digest != entry->digest)
            progress = BroadcastProgress{entry->digest, {}, {}};
        progress.reached[entry->key] += entry->count;
        if (!entry->user_name.empty())
            progress.user_names[entry->user_name] = entry->key;
    }
    return true;
}

}  // namespace

RecipientKey recipient_key(BroadcastAudience audience, const Contact& recipient)
{
    // A group nobody named may still have a remark name of the account's.
    if (audience == BroadcastAudience::GroupChats)
        return {recipient.NickName, recipient.NickName.empty() ? recipient.RemarkName : ""};
    return {recipient.NickName, recipient.RemarkName};
}

std::vector<bool> recipients_reached(BroadcastAudience audience, BroadcastProgress progress,
                                     const std::vector<Contact>& recipients)
{
    std::vector<bool> reached(recipients.size(), false);
    auto take = [&](const RecipientKey& key) {
        auto it = progress.reached.find(key);
        if (it == progress.reached.end() || it->second == 0)
            return false;
        --it->second;
        return true;
    };
    // Within the session the user name is the surest: it holds when a name
    // changed meanwhile, and the names it was counted under are not left
    // for another recipient.
    for (size_t i = 1; i < recipients.size(); ++i) {
        auto it = progress.user_names.find(recipients[i].UserName);
        if (it == progress.user_names.end())
            continue;
        take(it->second);
        reached[i] = true;
        progress.user_names.erase(it);
    }
    for (size_t i = 1; i < recipients.size(); ++i) {
        const RecipientKey key = recipient_key(audience, recipients[i]);
        if (!reached[i] && !key.nameless())
            reached[i] = take(key);
    }
    return reached;
}

std::string text_digest(const std::string& text)
{
    try {
        return digest_hex(DigestKind::Sha256, text);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("cannot compute the digest of the broadcast text");
    }
}

BroadcastRecord::BroadcastRecord(std::string path) : path_(std::move(path))
{
    bool missing = false;
    bool refused = false;
    std::optional<std::string> data = read_private_file(path_, kMaxRecordSize, &missing, &refused);
    if (missing || refused)
        return;  // a refused file was told of, and the next write replaces it
    bool sound = false;
    bool lines = false;
    size_t left_out = 0;
    if (data) {
        json doc = json::parse(*data, nullptr, false);
        const json& format = doc.is_object() ? doc.value("format", json()) : json();
        if (format.is_number_integer() && format.get<int>() == kWholeFormat)
            sound = read_whole_format(doc, audiences_);
        else
            sound = lines = read_line_format(*data, audiences_, left_out);
    }
    if (!sound) {
        // A half-written or foreign file must not keep anyone from the text:
        // the next broadcast starts afresh and writes a sound record.
        audiences_.clear();
        std::cerr << "tavrin: the broadcast record " << path_
                  << " cannot be read; an unfinished broadcast starts afresh" << std::endl;
        return;
    }
    if (left_out > 0)
        std::cerr << "tavrin: the broadcast record " << path_ << ": " << left_out
                  << (left_out == 1 ? " line" : " lines") << " cannot be read and left out" << std::endl;
    const std::string compacted = compact();
    appendable_ = true;
    if (compacted == *data)
        return;
    try {
        write_private_file(path_, compacted, kWhat);
    } catch (const PrivateFileError&) {
        // Lines may still be added to a record of lines as it stands; the
        // broadcast says so if they cannot.
        appendable_ = lines;
        cut_short_ = lines && data->back() != '\n';
    }
}

std::optional<BroadcastProgress> BroadcastRecord::unfinished(BroadcastAudience audience,
                                                             const std::string& digest) const
{
    auto it = audiences_.find(audience);
    if (it == audiences_.end() || it->second.digest != digest)
        return std::nullopt;
    return it->second;
}

void BroadcastRecord::reached(BroadcastAudience audience, const std::string& digest, const RecipientKey& recipient,
                              const std::string& user_name)
{
    BroadcastProgress& progress = audiences_[audience];
    if (progress.digest != digest)
        progress = BroadcastProgress{digest, {}, {}};
    ++progress.reached[recipient];
    if (!user_name.empty())
        progress.user_names[user_name] = recipient;
    if (appendable_) {
        try {
            const std::string line = entry_line(audience, digest, recipient, 1, user_name);
            append_private_file(path_, (cut_short_ ? "\n" : "") + line, kWhat);
            cut_short_ = false;
            return;
        } catch (const PrivateFileError& e) {
            // Whatever of the line reached the file cannot glue itself to
            // the next one.
            cut_short_ = true;
            if (!e.missing())
                throw;
            // The file was removed meanwhile: it is written whole again.
        }
    }
    save();
}

void BroadcastRecord::finished(BroadcastAudience audience)
{
    if (!audiences_.erase(audience))
        return;
    if (!audiences_.empty()) {
        save();
        return;
    }
    appendable_ = false;
    remove_private_file(path_, kWhat);
}

std::string BroadcastRecord::compact() const
{
    std::string out = header_line();
    for (const auto& [audience, progress] : audiences_) {
        // A line for each user name, and one for the rest of each count.
        std::map<RecipientKey, size_t> named;
        for (const auto& [user_name, key] : progress.user_names) {
            out += entry_line(audience, progress.digest, key, 1, user_name);
            ++named[key];
        }
        for (const auto& [key, count] : progress.reached)
            if (count > named[key])
                out += entry_line(audience, progress.digest, key, count - named[key], "");
    }
    return out;
}

void BroadcastRecord::save()
{
    write_private_file(path_, compact(), kWhat);
    appendable_ = true;
    cut_short_ = false;
}

}  // namespace tavrin
