/*
 * Classifies the raw entries of the service's message list and turns each into the ChatMessage a
 * handler gets. kind_of maps the message type, and for some types a second field, to a
 * MessageKind. audience_of then decides who may see the message from the form of the relevant user
 * name and the caller's official-account test. to_chat_message builds the result: it splits group
 * content into member and text, turns emoji markup before unescaping, and gives media files a
 * name. The name tests look only at leading '@' characters; is_builtin_account also checks a fixed
 * list.
 */
#include "chat/web/incoming_messages.h"

#include <algorithm>
#include <array>

namespace tavrin::web {

std::optional<MessageKind> kind_of(const RawMessage& raw)
{
    switch (raw.MsgType) {
    // For type 1, a non-empty Url makes the message a map; without one it is plain text.
    case 1: return raw.Url.empty() ? MessageKind::TEXT : MessageKind::MAP;
    case 48: return MessageKind::MAP;
    case 3:
    case 47: return MessageKind::PICTURE;
    case 34: return MessageKind::RECORDING;
    case 43:
    case 62: return MessageKind::VIDEO;
    // For type 49, only AppMsgType 6 counts as an attachment; every other value is a sharing.
    case 49: return raw.AppMsgType == 6 ? MessageKind::ATTACHMENT : MessageKind::SHARING;
    case 37: return MessageKind::FRIENDS;
    case 10000: return MessageKind::NOTE;
    case 9999:
    case 10002: return MessageKind::SYSTEM;
    default: return std::nullopt;
    }
}

bool is_group_name(std::string_view user_name)
{
    // A third character is required, so "@@" alone is not a group name.
    return user_name.size() > 2 && user_name.substr(0, 2) == "@@";
}

bool is_person_name(std::string_view user_name)
{
    // A lone "@" is neither a person nor a group; "@@x" fails here because its second character is
    // '@'.
    return user_name.size() > 1 && user_name[0] == '@' && user_name[1] != '@';
}

bool is_builtin_account(std::string_view user_name)
{
    static constexpr std::array<std::string_view, 28> builtin = {
        "newsapp", "filehelper", "weibo", "qqmail", "fmessage", "tmessage", "qmessage",
        "qqsync", "floatbottle", "lbsapp", "shakeapp", "medianote", "qqfriend", "readerapp",
        "blogapp", "facebookapp", "masssendapp", "meishiapp", "feedsapp", "voip",
        "blogappweixin", "weixin", "brandsessionholder", "weixinreminder", "officialaccounts",
        "notification_messages", "wxitil", "userexperience_alarm",
    };
    // A listed name counts as built-in whatever its form.
    if (std::find(builtin.begin(), builtin.end(), user_name) != builtin.end())
        return true;
    // Any other name counts as built-in when it is empty or does not start with '@': "abc" is
    // built-in, "@abc" is not.
    return user_name.empty() || user_name[0] != '@';
}

bool is_official_account(const ContactRecord& record)
{
    // Only the value 8 of VerifyFlag is tested: 24 qualifies, 16 does not.
    return (record.VerifyFlag & 8) != 0;
}

Audience audience_of(const RawMessage& raw, const std::string& own_user_name,
                     const std::function<bool(const std::string&)>& is_official)
{
    // Type 37 is judged by the recommended user, not the sender: a person's name other than our
    // own gives one-to-one, anything else gives nobody.
    if (raw.MsgType == 37)
        return is_person_name(raw.Recommend.UserName) && raw.Recommend.UserName != own_user_name
                   ? Audience::ONE_TO_ONE
                   : Audience::NOBODY;
    const std::string& from = raw.FromUserName;
    if (from.empty() || from == own_user_name)
        return Audience::NOBODY;
    // Groups return before the built-in and official tests, so those tests never drop a group
    // message.
    if (is_group_name(from))
        return Audience::GROUP;
    // is_official may be empty; then only the built-in test applies.
    if (is_builtin_account(from) || (is_official && is_official(from)))
        return Audience::NOBODY;
    return Audience::ONE_TO_ONE;
}

ChatMessage to_chat_message(const RawMessage& raw, MessageKind kind, Audience audience,
                            const MemberNameLookup& member_name)
{
    ChatMessage m;
    m.MsgId = raw.MsgId;
    m.Type = kind;
    m.FromUserName = raw.FromUserName;
    m.ToUserName = raw.ToUserName;
    m.IsGroupChat = audience == Audience::GROUP;

    // Emoji come as markup in the text too; a reply that quotes the text
    // must carry the characters, not the markup. Turned before unescaping,
    // so that markup the sender typed as text stays text.
    std::string member;
    std::string text;
    // Content that split_group_content cannot split is kept whole, and ActualNickName stays empty;
    // it also stays empty when member_name is empty.
    if (m.IsGroupChat && split_group_content(raw.Content, member, text)) {
        m.Content = unescape_content(emoji_markup_to_text(text));
        m.ActualNickName = member_name ? member_name(raw.FromUserName, member) : std::string();
    } else {
        m.Content = unescape_content(emoji_markup_to_text(raw.Content));
    }

    m.FileName = unescape_content(raw.FileName);
    // Recordings and videos without a file name get one from the message id: id "123" gives
    // "123.mp3" or "123.mp4".
    if (m.FileName.empty() && kind == MessageKind::RECORDING)
        m.FileName = raw.MsgId + ".mp3";
    if (m.FileName.empty() && kind == MessageKind::VIDEO)
        m.FileName = raw.MsgId + ".mp4";

    // A friend request reports the recommended user as its sender and is never a group chat,
    // whatever audience was passed in.
    if (kind == MessageKind::FRIENDS) {
        m.FromUserName = raw.Recommend.UserName;
        m.Text.UserName = raw.Recommend.UserName;
        m.Text.NickName = raw.Recommend.NickName;
        m.Text.Content = unescape_content(raw.Recommend.Content);
        m.IsGroupChat = false;
    }
    return m;
}

}  // namespace tavrin::web
