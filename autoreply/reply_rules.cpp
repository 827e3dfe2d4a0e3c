#include "autoreply/reply_rules.h"

#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "autoreply/loop_guard.h"
#include "chat/trace_form.h"
#include "bridge/window_bridge.h"

namespace tavrin {
namespace {

// One line per message, fields in the message's own order, so the trace reads
// like the message. Text that isn't valid UTF-8 is written with replacement
// characters instead of raising: a message must not lose its reply over the
// way it is traced.
void write_record(const ChatMessage& msg)
{
    nlohmann::ordered_json record;
    record["MsgId"] = msg.MsgId;
    record["Type"] = kind_name(msg.Type);
    record["FromUserName"] = msg.FromUserName;
    record["ToUserName"] = msg.ToUserName;
    record["Content"] = msg.Content;
    record["FileName"] = msg.FileName;
    record["ActualNickName"] = msg.ActualNickName;
    record["Text"]["UserName"] = msg.Text.UserName;
    record["Text"]["NickName"] = msg.Text.NickName;
    record["Text"]["Content"] = msg.Text.Content;
    record["IsGroupChat"] = msg.IsGroupChat;

    // The dump escapes the C0 controls already; DEL and the C1 range are
    // escaped too, the same way, so a text cannot drive the terminal and the
    // line still reads as JSON.
    std::string line = trace_form(record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    line += '\n';
    // One write for the whole line, so that a broadcast tracing on the GUI
    // thread at the same time can't land in the middle of it.
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

// The text that follows the reply picture goes out whether or not the picture
// did, a missing or unreadable picture file included. This is the one client
// failure that must not end the message, so it is caught here and nowhere
// else; every other failure still leaves the handler.
void send_reply_picture(ChatClient& client, const std::string& chat)
{
    try {
        client.send_picture_file(kReplyPicture, chat);
    } catch (const ChatError& e) {
        std::cerr << "reply picture not sent: " << trace_form(e.what()) << std::endl;
    }
}

// The name a chat goes by in the log, as the broadcast names a recipient:
// its remark name, else its nickname.
std::string name_of(const Contact& chat)
{
    return chat.RemarkName.empty() ? chat.NickName : chat.RemarkName;
}

// Whether the message goes unanswered, its sender being taken for another
// automatic answerer in this chat: the log says so once, when its pause
// begins. `name` is asked for only then.
bool held_back(const ChatMessage& msg, const std::string& sender, const std::function<std::string()>& name)
{
    const LoopCheck check = loop_guard().seen(msg, sender);
    if (check.verdict == LoopVerdict::Answer)
        return false;
    if (check.verdict == LoopVerdict::PauseStarts) {
        const std::string shown = trace_form(name());
        append_log("\n 暂停回复：" + shown + " 似乎也是自动回复");
        std::cerr << "tavrin: " + shown + " is not answered for a while: " + check.why + "\n" << std::flush;
    }
    return true;
}

// A group by its user name, for the log: its name, else words that say it
// has none. Naming it must not cost the line.
std::string group_name(ChatClient& client, const std::string& user_name)
{
    try {
        for (const Contact& group : client.group_chat_list())
            if (group.UserName == user_name)
                return name_of(group).empty() ? "未命名群聊" : name_of(group);
    } catch (const ChatError&) {
    }
    return "群聊";
}

}  // namespace

void simple_reply(const ChatMessage& msg)
{
    ChatClient& client = chat_client();
    std::optional<Contact> from = client.find_friend(msg.FromUserName);
    if (!from)
        return;
    std::optional<Contact> to = client.find_friend(msg.ToUserName);
    if (!to)
        return;
    const std::string& sender = from->NickName;
    const std::string& recipient = to->NickName;
    const std::string& chat = msg.FromUserName;

    write_record(msg);
    if (held_back(msg, chat, [&] { return name_of(*from); }))
        return;
    auto send_text = [&](const std::string& text) {
        client.send_text(text, chat);
        loop_guard().replied(chat, chat, text);
    };

    using K = MessageKind;
    const K kind = msg.Type;
    if (kind == K::TEXT) {
        std::string reply = sender + "：[强] [强] [强] 您的消息  " + recipient + "  已经收到： " + msg.Content;
        replace_log(reply);
        send_text(reply);
    } else if (kind == K::VIDEO) {
        send_text(sender + " 的视频真好看[强][强][强] " + msg.FileName);
    } else if (kind == K::MAP) {
        send_text(sender + " 的地图太有用了！ ");
    } else if (kind == K::RECORDING) {
        send_text(sender + " 的声音太好听了，就是  " + recipient + "  一句也没听明白！[调皮] " + msg.FileName);
    } else if (kind == K::SHARING) {
        send_text(sender + " 的文章很好看，  " + recipient + "  谢谢共享！");
    } else if (kind == K::ATTACHMENT) {
        send_text(sender + " 的文件很及时，  " + recipient + "  认为非常有用！ " + msg.FileName);
    } else if (kind == K::FRIENDS) {
        client.befriend(msg.Text.UserName);
        send_text(sender + " 这个朋友  " + recipient + "  加定了！ ");
    } else if (kind == K::SYSTEM) {
        send_text(sender + " 系统消息收到！ ");
    } else if (kind == K::NOTE) {
        send_text(sender + " 通知收到！ ");
    } else if (kind == K::PICTURE) {
        std::string reply = sender + " 的图片真好看！[强][强][强]  其实  " + recipient + "  的图片也不错吧！ ";
        send_reply_picture(client, chat);
        pause_half_second();
        send_text(reply);
    }
}

void reply_msg(const ChatMessage& msg)
{
    ChatClient& client = chat_client();
    std::optional<Contact> to = client.find_friend(msg.ToUserName);
    if (!to)
        return;
    const std::string& member = msg.ActualNickName;
    const std::string& recipient = to->NickName;
    const std::string& chat = msg.FromUserName;

    append_log("\n 收到消息");
    auto shown = [&] { return (member.empty() ? "群成员" : member) + "（" + group_name(client, chat) + "）"; };
    if (held_back(msg, member, shown))
        return;
    auto send_text = [&](const std::string& text) {
        client.send_text(text, chat);
        loop_guard().replied(chat, member, text);
    };

    using K = MessageKind;
    const K kind = msg.Type;
    if (kind == K::TEXT) {
        send_text("@" + member + "：[强] 您的消息 " + recipient + " 已经收到： " + msg.Content);
    } else if (kind == K::VIDEO) {
        send_text(member + " 的视频真好看！！ " + msg.FileName);
    } else if (kind == K::MAP) {
        send_text(member + " 的地图太有用了！ ");
    } else if (kind == K::RECORDING) {
        send_text(member + " 的声音太好听了，就是  " + recipient + " 一句没听明白！ " + msg.FileName);
    } else if (kind == K::SHARING) {
        send_text(member + " 的文章很好看， " + recipient + " 谢谢共享！");
    } else if (kind == K::ATTACHMENT) {
        send_text(member + " 的文件很及时， " + recipient + " 认为非常有用！ " + msg.FileName);
    } else if (kind == K::FRIENDS) {
        client.befriend(msg.Text.UserName);
        send_text(member + " 这个朋友 " + recipient + " 加定了！ ");
    } else if (kind == K::SYSTEM) {
        send_text(member + " 系统消息收到！ ");
    } else if (kind == K::NOTE) {
        send_text(member + " 通知收到！ ");
    } else if (kind == K::PICTURE) {
        std::string reply = "@@" + member + " 的图片真好看！其实 " + recipient + " 的图片也不错吧！ ";
        send_reply_picture(client, chat);
        send_text(reply);
    }
}

}  // namespace tavrin
