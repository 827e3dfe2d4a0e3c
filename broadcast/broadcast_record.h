// The record of an unfinished broadcast, so that the next broadcast of the
// same text to the same audience sends only to those not yet reached, in
// this run or a later one.
//
// User names change at every login, so a recipient is known by its names
// (NickName and RemarkName of a friend, NickName of a group), counted: two
// friends of the same names are two recipients. Within a session (a kept
// login included) its user name knows it too, a friend renamed meanwhile
// among them. A recipient without any name (a group nobody named) is known
// by its user name only: after a new login nothing tells such groups apart,
// and each gets the text again. The record holds a digest of
// the text, never the text. It is one hidden file in the working directory
// with a record for each audience, owner-only: a line for each recipient
// reached, appended and synced as it is reached, so that the ten-thousandth
// costs what the first did; reading it makes it compact again (a line for
// each name and its count). A crash while a line is written costs at most
// that recipient's mark.
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/broadcast.h"
#include "chat/chat_client.h"

namespace tavrin {

inline constexpr const char* kBroadcastRecordFile = ".tavrin-broadcast";

// How a recipient is recognised from one login to the next.
struct RecipientKey {
    std::string nick_name;
    std::string remark_name;  // for a group chat, only where it has no NickName

    auto operator<=>(const RecipientKey&) const = default;
    bool nameless() const { return nick_name.empty() && remark_name.empty(); }
};

RecipientKey recipient_key(BroadcastAudience audience, const Contact& recipient);

// What stands for the text in the record: its SHA-256, in hex.
std::string text_digest(const std::string& text);

// One audience's unfinished broadcast: how many recipients of each key the
// service confirmed, and the user names of those reached, each with the key
// it was counted under.
struct BroadcastProgress {
    std::string digest;
    std::map<RecipientKey, size_t> reached;
    std::map<std::string, RecipientKey> user_names;
};

// Which entries of the recipient list (its first entry, the account's own,
// aside) the progress says have the text: by user name first, then by the
// names that are left counted.
std::vector<bool> recipients_reached(BroadcastAudience audience, BroadcastProgress progress,
                                     const std::vector<Contact>& recipients);

class BroadcastRecord {
public:
    // Reads the record at `path`, and writes it back compact when it was
    // not. A missing file holds nothing; so does one that cannot be read or
    // is not a record of ours, with a line on standard error. A record
    // written whole by an earlier version of the program reads as well.
    explicit BroadcastRecord(std::string path = kBroadcastRecordFile);

    // The unfinished broadcast of the text with this digest to `audience`;
    // none when there is none, or it was of another text.
    std::optional<BroadcastProgress> unfinished(BroadcastAudience audience, const std::string& digest) const;

    // One more recipient has the text (`user_name` its user name in this
    // session, where known); its line is on the disk when this returns. A
    // record of another text to that audience is dropped for this one.
    // Raises PrivateFileError when the file cannot be written; the
    // recipient is still counted here.
    void reached(BroadcastAudience audience, const std::string& digest, const RecipientKey& recipient,
                 const std::string& user_name = {});

    // The broadcast to `audience` reached everyone: its record goes, and
    // the file with it once it holds no other. Raises PrivateFileError when
    // the other audience's record cannot be written without it.
    void finished(BroadcastAudience audience);

private:
    // The whole record, compact.
    std::string compact() const;
    void save();

    std::string path_;
    std::map<BroadcastAudience, BroadcastProgress> audiences_;
    // The file holds a sound record of ours that lines may be added to;
    // otherwise the next write replaces it whole.
    bool appendable_ = false;
    // Its last line was cut short and has no line end of its own.
    bool cut_short_ = false;
};

}  // namespace tavrin
