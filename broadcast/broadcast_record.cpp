#include "broadcast/broadcast_record.h"

#include <iostream>
#include <stdexcept>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "files/private_file.h"

namespace tavrin {
namespace {

using nlohmann::json;

constexpr int kFormat = 1;
// Room for the names of tens of thousands of recipients.
constexpr size_t kMaxRecordSize = 64u << 20;

const char* audience_name(BroadcastAudience audience)
{
    return audience == BroadcastAudience::Friends ? "friends" : "groups";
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

// One audience's record as written, or nothing when it is not one of ours.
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
        const json& nick = entry.value("NickName", json());
        const json& remark = entry.value("RemarkName", json());
        const json& count = entry.value("count", json());
        if (!nick.is_string() || !remark.is_string() || !count.is_number_unsigned() || count.get<size_t>() == 0)
            return std::nullopt;
        auto [it, fresh] =
            progress.reached.emplace(RecipientKey{nick.get<std::string>(), remark.get<std::string>()}, count.get<size_t>());
        if (!fresh)
            return std::nullopt;
    }
    return progress;
}

}  // namespace

RecipientKey recipient_key(BroadcastAudience audience, const Contact& recipient)
{
    if (audience == BroadcastAudience::GroupChats)
        return {recipient.NickName, ""};
    return {recipient.NickName, recipient.RemarkName};
}

std::string text_digest(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot compute the digest of the broadcast text");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

BroadcastRecord::BroadcastRecord(std::string path) : path_(std::move(path))
{
    bool missing = false;
    std::optional<std::string> data = read_private_file(path_, kMaxRecordSize, &missing);
    if (missing)
        return;
    bool sound = false;
    if (data) {
        json doc = json::parse(*data, nullptr, false);
        const json& format = doc.is_object() ? doc.value("format", json()) : json();
        sound = format.is_number_integer() && format.get<int>() == kFormat;
        for (auto it = sound ? doc.begin() : doc.end(); sound && it != doc.end(); ++it) {
            if (it.key() == "format")
                continue;
            std::optional<BroadcastProgress> progress = progress_from(it.value());
            if (it.key() == "friends" && progress)
                audiences_[BroadcastAudience::Friends] = *progress;
            else if (it.key() == "groups" && progress)
                audiences_[BroadcastAudience::GroupChats] = *progress;
            else
                sound = false;
        }
    }
    if (!sound) {
        // A half-written or foreign file must not keep anyone from the text:
        // the next broadcast starts afresh and writes a sound record.
        audiences_.clear();
        std::cerr << "tavrin: the broadcast record " << path_
                  << " cannot be read; an unfinished broadcast starts afresh" << std::endl;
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

void BroadcastRecord::reached(BroadcastAudience audience, const std::string& digest, const RecipientKey& recipient)
{
    BroadcastProgress& progress = audiences_[audience];
    if (progress.digest != digest)
        progress = BroadcastProgress{digest, {}};
    ++progress.reached[recipient];
    save();
}

void BroadcastRecord::finished(BroadcastAudience audience)
{
    if (!audiences_.erase(audience))
        return;
    if (audiences_.empty())
        ::unlink(path_.c_str());
    else
        save();
}

void BroadcastRecord::save() const
{
    json doc = {{"format", kFormat}};
    for (const auto& [audience, progress] : audiences_) {
        json reached = json::array();
        for (const auto& [key, count] : progress.reached)
            reached.push_back({{"NickName", key.nick_name}, {"RemarkName", key.remark_name}, {"count", count}});
        doc[audience_name(audience)] = {{"text", progress.digest}, {"reached", reached}};
    }
    // A name with broken UTF-8 must not make the record unwritable.
    write_private_file(path_, doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                       "the broadcast record");
}

}  // namespace tavrin
