// The record of an unfinished broadcast, so that the next broadcast of the
// same text to the same audience sends only to those not yet reached, in
// this run or a later one.
//
// User names change at every login, so a recipient is known by its names
// (NickName and RemarkName of a friend, NickName of a group), counted: two
// friends of the same names are two recipients. The record holds a digest of
// the text, never the text. It is one hidden file in the working directory
// with a record for each audience, owner-only and replaced whole.
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "broadcast/broadcast.h"
#include "chat/chat_client.h"

namespace tavrin {

inline constexpr const char* kBroadcastRecordFile = ".tavrin-broadcast";

// How a recipient is recognised from one login to the next.
struct RecipientKey {
    std::string nick_name;
    std::string remark_name;  // always empty for a group chat

    auto operator<=>(const RecipientKey&) const = default;
};

RecipientKey recipient_key(BroadcastAudience audience, const Contact& recipient);

// What stands for the text in the record: its SHA-256, in hex.
std::string text_digest(const std::string& text);

// One audience's unfinished broadcast: how many recipients of each key the
// service confirmed.
struct BroadcastProgress {
    std::string digest;
    std::map<RecipientKey, size_t> reached;
};

class BroadcastRecord {
public:
    // Reads the record at `path`. A missing file holds nothing; so does one
    // that cannot be read or is not a record of ours, with a line on
    // standard error.
    explicit BroadcastRecord(std::string path = kBroadcastRecordFile);

    // The unfinished broadcast of the text with this digest to `audience`;
    // none when there is none, or it was of another text.
    std::optional<BroadcastProgress> unfinished(BroadcastAudience audience, const std::string& digest) const;

    // One more recipient has the text; the file is written at once. A
    // record of another text to that audience is dropped for this one.
    // Raises std::runtime_error when the file cannot be written.
    void reached(BroadcastAudience audience, const std::string& digest, const RecipientKey& recipient);

    // The broadcast to `audience` reached everyone: its record goes, and
    // the file with it once it holds no other.
    void finished(BroadcastAudience audience);

private:
    void save() const;

    std::string path_;
    std::map<BroadcastAudience, BroadcastProgress> audiences_;
};

}  // namespace tavrin
