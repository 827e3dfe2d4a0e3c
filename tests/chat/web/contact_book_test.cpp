#include "chat/web/contact_book.h"

#include <gtest/gtest.h>

namespace tavrin::web {
namespace {

ContactRecord person(const std::string& user, const std::string& nick, const std::string& remark = "")
{
    ContactRecord r;
    r.UserName = user;
    r.NickName = nick;
    r.RemarkName = remark;
    return r;
}

// Members as user name and the name to show.
ContactRecord group(const std::string& user, const std::string& nick,
                    const std::vector<std::pair<std::string, std::string>>& members = {})
{
    ContactRecord r = person(user, nick);
    for (const auto& [member, shown] : members)
        r.MemberList.add(member, shown);
    return r;
}

std::vector<std::string> names(const std::vector<Contact>& list)
{
    std::vector<std::string> out;
    for (const Contact& c : list)
        out.push_back(c.UserName);
    return out;
}

// The book goes through a login's life: the contact list, the groups'
// members, changes from the sync, a refresh and a deletion. Every lookup
// must keep finding the right record as entries move.
TEST(ContactBook, LookupsFollowTheRecordsThroughListsMergesAndRemovals)
{
    ContactBook book;
    book.set_own(person("@me", "我"));
    ContactRecord official = person("@news", "新闻");
    official.VerifyFlag = 24;
    book.replace_contact_list({person("@a", "A", "阿"), official, group("@@g", "群"), person("@b", "B"),
                               person("filehelper", "文件传输助手")});

    book.merge({group("@@g", "群", {{"@a", "A"}, {"@x", "小X"}})});
    EXPECT_EQ(book.member_name("@@g", "@x"), "小X");
    EXPECT_EQ(book.member_name("@@g", "@a"), "A");
    EXPECT_EQ(book.member_name("@@g", "@nobody"), std::nullopt);

    // A refresh in another order keeps the members already fetched, and a
    // record learnt from the sync that the list lacks stays behind it.
    book.merge({group("@@h", "群二", {{"@c", "C"}})});
    book.replace_contact_list({person("@b", "B2"), group("@@g", "群"), person("@a", "A", "阿")});
    EXPECT_EQ(names(book.friends()), (std::vector<std::string>{"@me", "@b", "@a"}));
    EXPECT_EQ(book.member_name("@@h", "@c"), "C");
    EXPECT_EQ(book.find_friend("@b")->NickName, "B2");
    EXPECT_EQ(book.member_name("@@g", "@x"), "小X");
    EXPECT_FALSE(book.is_official("@news"));  // gone with the refresh

    book.remove({"@b"});
    EXPECT_EQ(book.find_friend("@b"), std::nullopt);
    EXPECT_EQ(book.find_friend("@a")->RemarkName, "阿");
    EXPECT_EQ(names(book.groups()), (std::vector<std::string>{"@me", "@@g", "@@h"}));
    EXPECT_EQ(book.find_friend("@@g"), std::nullopt);  // a group is no friend
    EXPECT_EQ(book.find_friend("@me")->NickName, "我");

    // A pending requester is known until accepted, and a friend after.
    book.add_request({"@new", "新人", "你好", "ticket"});
    EXPECT_EQ(book.find_friend("@new")->NickName, "新人");
    EXPECT_EQ(book.pending_ticket("@new"), "ticket");
    book.accept_request("@new");
    EXPECT_EQ(book.pending_ticket("@new"), std::nullopt);
    EXPECT_EQ(names(book.friends()).back(), "@new");
}

// The book hears of people from webwxinit's recent chats too, strangers
// among them; only the contact list, a person the sync's ModContactList
// brings (added on the phone) and the account's own acceptance of a
// request since make a friend.
TEST(ContactBook, AFriendIsWhomTheLatestListListsOrWhoCameSince)
{
    ContactBook book;
    book.set_own(person("@me", "我"));
    // webwxinit's recent chats: a friend, a stranger, a group not saved among the contacts.
    book.merge({person("@a", "A"), person("@stranger", "路人"), group("@@recent", "最近的群")});
    book.replace_contact_list({person("@a", "A"), person("@b", "B"), group("@@g", "群")});
    EXPECT_EQ(names(book.friends()), (std::vector<std::string>{"@me", "@a", "@b"}));
    EXPECT_EQ(book.find_friend("@stranger"), std::nullopt);
    EXPECT_EQ(names(book.groups()), (std::vector<std::string>{"@me", "@@g", "@@recent"}));

    // ModContactList: a friend's change keeps a friend, a new person is a
    // friend from now on with their names, a new group is a group; official
    // and built-in accounts are none.
    ContactRecord news = person("@news", "新闻");
    news.VerifyFlag = 8;
    book.merge_changes({person("@b", "B2"), person("@new", "新", "小新"), group("@@ng", "新群"), news,
                        person("weixin", "微信团队")});
    EXPECT_EQ(names(book.friends()), (std::vector<std::string>{"@me", "@a", "@b", "@new"}));
    EXPECT_EQ(book.find_friend("@b")->NickName, "B2");
    EXPECT_EQ(book.find_friend("@new")->RemarkName, "小新");
    EXPECT_EQ(book.find_friend("@news"), std::nullopt);
    EXPECT_EQ(book.find_friend("weixin"), std::nullopt);
    EXPECT_EQ(names(book.groups()), (std::vector<std::string>{"@me", "@@g", "@@recent", "@@ng"}));
    // DelContactList: no longer one.
    book.merge_changes({person("@gone", "走了")});
    book.remove({"@gone"});
    EXPECT_EQ(book.find_friend("@gone"), std::nullopt);

    // An accepted requester is a friend, known to the book before or not.
    book.add_request({"@new", "新", "你好", "t1"});
    book.add_request({"@rq", "请求者", "", "t2"});
    book.accept_request("@new");
    book.accept_request("@rq");
    EXPECT_EQ(names(book.friends()), (std::vector<std::string>{"@me", "@a", "@b", "@new", "@rq"}));

    // The next list has the last word: a friend it drops is none, nor an
    // accepted requester it lacks; one it lists is a friend as any other.
    book.replace_contact_list({person("@b", "B"), person("@new", "新"), group("@@g", "群")});
    EXPECT_EQ(names(book.friends()), (std::vector<std::string>{"@me", "@b", "@new"}));
    EXPECT_EQ(book.find_friend("@a"), std::nullopt);
    EXPECT_EQ(book.find_friend("@rq"), std::nullopt);
    EXPECT_EQ(book.find_friend("@stranger"), std::nullopt);
    EXPECT_EQ(names(book.groups()), (std::vector<std::string>{"@me", "@@g", "@@recent", "@@ng"}));
}

// What the log calls a chat: as the broadcast's failure line names a recipient.
TEST(ContactBook, AChatGoesByItsRemarkNameElseItsNickName)
{
    ContactBook book;
    book.set_own(person("@me", "我"));
    book.replace_contact_list({person("@a", "A", "阿"), person("@b", "B"), group("@@g", "群")});
    book.add_request({"@rq", "请求者", "你好", "t"});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"@a", "阿"}, {"@b", "B"}, {"@@g", "群"}, {"@rq", "请求者"}, {"@me", "我"}, {"@unknown", "@unknown"}};
    for (const auto& [user, name] : cases)
        EXPECT_EQ(book.chat_name(user), name) << user;
}

TEST(ContactBook, OfficialAndBuiltInAccountsAreNoFriends)
{
    ContactBook book;
    book.set_own(person("@me", "我"));
    ContactRecord official = person("@news", "新闻");
    official.VerifyFlag = 8;
    book.replace_contact_list({official, person("filehelper", "文件传输助手"), person("@a", "A")});
    EXPECT_TRUE(book.is_official("@news"));
    EXPECT_EQ(book.find_friend("@news"), std::nullopt);
    EXPECT_EQ(book.find_friend("filehelper"), std::nullopt);
    EXPECT_EQ(names(book.friends()), (std::vector<std::string>{"@me", "@a"}));
}

// The book's order points into its index: a copy must point into its own,
// and a moved book must keep answering.
TEST(ContactBook, CopiesAndMovesAnswerLikeTheOriginal)
{
    ContactBook book;
    book.set_own(person("@me", "我"));
    const std::vector<ContactRecord> list = {person("@a", "A"), group("@@g", "群", {{"@a", "群里的A"}}), person("@b", "B")};
    book.replace_contact_list(list);

    ContactBook copy(book);
    book.remove({"@a"});
    book.merge({person("@b", "B2")});
    EXPECT_EQ(names(copy.friends()), (std::vector<std::string>{"@me", "@a", "@b"}));
    EXPECT_EQ(copy.find_friend("@b")->NickName, "B");
    EXPECT_EQ(copy.member_name("@@g", "@a"), "群里的A");

    ContactBook moved;
    moved = std::move(copy);
    moved.add_request({"@c", "C", "", "ticket"});
    moved.accept_request("@c");
    EXPECT_EQ(names(moved.friends()), (std::vector<std::string>{"@me", "@a", "@b", "@c"}));
    copy = moved;
    moved.remove({"@b"});
    EXPECT_EQ(names(copy.friends()), (std::vector<std::string>{"@me", "@a", "@b", "@c"}));
    EXPECT_EQ(names(moved.friends()), (std::vector<std::string>{"@me", "@a", "@c"}));
    EXPECT_EQ(names(book.friends()), (std::vector<std::string>{"@me", "@b"}));
    EXPECT_EQ(book.find_friend("@b")->NickName, "B2");
}

TEST(GroupMembers, FindsEachMemberBeforeAndAfterSealing)
{
    GroupMembers members;
    members.add("@b", "B");
    members.add("@a", "A");
    members.add("@b", "second B");
    members.add("@c", "");
    GroupMembers shared = members;  // shares the buffer until one of them changes
    for (bool sealed : {false, true}) {
        if (sealed)
            members.seal();
        EXPECT_EQ(members.find("@a"), "A");
        EXPECT_EQ(members.find("@b"), "B");  // the first of two stays
        EXPECT_EQ(members.find("@c"), "");
        EXPECT_EQ(members.find("@"), std::nullopt);
        EXPECT_EQ(members.find("@d"), std::nullopt);
        EXPECT_EQ(members.size(), 4u);
    }
    shared.add("@d", "D");
    EXPECT_EQ(shared.find("@d"), "D");
    EXPECT_EQ(members.find("@d"), std::nullopt);
    EXPECT_EQ(GroupMembers().find("@a"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::web
