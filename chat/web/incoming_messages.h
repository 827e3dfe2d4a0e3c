// What an AddMsgList entry means to the bot: its kind, who may see it, and
// the ChatMessage a handler gets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_client.h"
#include "chat/web/answers/answer_readers.h"

namespace tavrin::web {

// None for the service's message types that are none of the ten kinds
// (status notices, VoIP, possible friends, contact cards ...).
std::optional<MessageKind> kind_of(const RawMessage& raw);

bool is_group_name(std::string_view user_name);   // "@@..."
bool is_person_name(std::string_view user_name);  // "@..." but not "@@..."
// The service's own accounts (newsapp, filehelper, fmessage, ...): their
// names carry no "@".
bool is_builtin_account(std::string_view user_name);
// VerifyFlag bit 8.
bool is_official_account(const ContactRecord& record);

enum class Audience { NOBODY, ONE_TO_ONE, GROUP };

// Which handlers a message of a kind may reach. The account's own messages
// (from the phone, or the echo of our sends), official and built-in
// accounts reach nobody, so the bot never answers itself; a friend request
// (which comes from a built-in account) is one-to-one.
Audience audience_of(const RawMessage& raw, const std::string& own_user_name,
                     const std::function<bool(const std::string&)>& is_official);

// The member of `group` named in a group message: its name to show, or
// empty when it stays unknown.
using MemberNameLookup = std::function<std::string(const std::string& group, const std::string& member)>;

ChatMessage to_chat_message(const RawMessage& raw, MessageKind kind, Audience audience,
                            const MemberNameLookup& member_name);

}  // namespace tavrin::web
