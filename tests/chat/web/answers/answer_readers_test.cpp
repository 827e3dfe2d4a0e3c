// The readers of the service's answers: what they take, and what they refuse.
#include "chat/web/answers/answer_readers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::web {
namespace {

TEST(JsLogin, ReadsCodeAndUuid)
{
    // The code and the quoted uuid are picked out of JavaScript assignments, not parsed as JSON.
    auto a = parse_jslogin("window.QRLogin.code = 200; window.QRLogin.uuid = \"wcXrINkB9Q==\";");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.uuid, "wcXrINkB9Q==");
}

TEST(JsLogin, OtherCodeNeedsNoUuid)
{
    // Codes other than 200 are read without a uuid.
    EXPECT_EQ(parse_jslogin("window.QRLogin.code = 400;").code, 400);
}

TEST(JsLogin, RefusesWhatIsNotAnAnswer)
{
    // Refused: empty text, an empty code, 200 without a uuid, a uuid with a space or no closing
    // quote, an HTML error page, and a code too long to be read as a number.
    for (const char* body : {"", "window.QRLogin.code = ;", "window.QRLogin.code = 200;",
                             "window.QRLogin.code = 200; window.QRLogin.uuid = \"a b\";",
                             "window.QRLogin.code = 200; window.QRLogin.uuid = \"unterminated",
                             "<html>502 Bad Gateway</html>", "window.QRLogin.code = 99999999999999999999;"})
        EXPECT_THROW(parse_jslogin(body), MalformedAnswer) << body;
}

TEST(LoginPoll, ReadsEveryAnswer)
{
    // 408 and 400 carry only the code. 201 may be followed by a userAvatar, which is not read.
    EXPECT_EQ(parse_login_poll("window.code=408;").code, 408);
    EXPECT_EQ(parse_login_poll("window.code=201;window.userAvatar = 'data:img/jpg;base64,AAA=';").code, 201);
    EXPECT_EQ(parse_login_poll("window.code=400;").code, 400);
    // A 200 brings a redirect_uri, returned whole with its query string.
    auto ok = parse_login_poll(
        "window.code=200;\nwindow.redirect_uri=\"https://wx2.qq.com/cgi-bin/mmwebwx-bin/webwxnewloginpage?ticket=T&uuid=U&lang=zh_CN&scan=1532083897\";");
    EXPECT_EQ(ok.code, 200);
    EXPECT_EQ(ok.redirect_uri,
              "https://wx2.qq.com/cgi-bin/mmwebwx-bin/webwxnewloginpage?ticket=T&uuid=U&lang=zh_CN&scan=1532083897");
}

TEST(LoginPoll, ConfirmationWithoutRedirectIsMalformed)
{
    // A 200 needs a non-empty redirect_uri, and the key must be exactly `window.code`. A line
    // break inside the quoted uri is refused.
    EXPECT_THROW(parse_login_poll("window.code=200;"), MalformedAnswer);
    EXPECT_THROW(parse_login_poll("window.code=200;window.redirect_uri=\"\";"), MalformedAnswer);
    EXPECT_THROW(parse_login_poll("window.codex=408;"), MalformedAnswer);
    EXPECT_THROW(parse_login_poll("window.code=200;window.redirect_uri=\"https://wx.qq.com/a\nb\";"), MalformedAnswer);
}

TEST(PushLoginAnswer, ReadsOfferedAndRefused)
{
    // A JSON answer. offered() holds here because ret is "0" and uuid is not empty.
    auto offered = parse_push_login_answer(R"({"ret": "0", "msg": "all ok", "uuid": "gZ3kLmQ1bA=="})");
    EXPECT_TRUE(offered.offered());
    EXPECT_EQ(offered.uuid, "gZ3kLmQ1bA==");
    struct Case {
        const char* body;
        const char* ret;
    };
    // A ret other than "0", or no uuid, refuses the push; a number where
    // text belongs is read as its text.
    for (const Case& c : {Case{R"({"ret": "3", "msg": "device authinfo invalid"})", "3"},
                          Case{R"({"ret": "0", "msg": "all ok"})", "0"}, Case{R"({"ret": "0", "uuid": ""})", "0"},
                          Case{R"({"ret": 1, "msg": "x", "uuid": "u"})", "1"},
                          Case{R"({"ret": "0", "uuid": null})", "0"}}) {
        // Each case is read without error, yet offered() is false. The ret text is kept for the
        // caller: a numeric 1 is returned as "1", and a null uuid counts as none.
        auto a = parse_push_login_answer(c.body);
        EXPECT_FALSE(a.offered()) << c.body;
        EXPECT_EQ(a.ret, c.ret) << c.body;
    }
    // A numeric ret 0 with a uuid still keeps that uuid.
    EXPECT_EQ(parse_push_login_answer(R"({"ret": 0, "uuid": "u"})").uuid, "u");
}

TEST(PushLoginAnswer, RefusesWhatIsNotAnAnswer)
{
    // Refused: empty or non-JSON text, a list or a bare string, no ret, a ret that is an object, a
    // uuid that is a list or a fraction, and an object that is never closed. A numeric ret is
    // taken, but a fractional uuid is not.
    for (const char* body : {"", "[]", "\"0\"", "<html>502 Bad Gateway</html>", R"({"msg": "no ret"})",
                             R"({"ret": "0", "uuid": ["a"]})", R"({"ret": {"x": 1}})", R"({"ret": "0", "uuid": 1.5})",
                             R"({"ret": "0", "uuid": "u")"})
        EXPECT_THROW(parse_push_login_answer(body), MalformedAnswer) << body;
}

TEST(LoginXml, ReadsTheTokens)
{
    // Tokens come from their named tags. pass_ticket keeps its percent escapes.
    auto t = parse_login_xml(
        "<error><ret>0</ret><message></message><skey>@crypt_8b4f09cc_a587</skey><wxsid>+urBrYI292xoIknf</wxsid>"
        "<wxuin>211722515</wxuin><pass_ticket>qg%2BL%2BfjN</pass_ticket><isgrayscale>1</isgrayscale></error>");
    EXPECT_EQ(t.ret, 0);
    EXPECT_EQ(t.skey, "@crypt_8b4f09cc_a587");
    EXPECT_EQ(t.wxsid, "+urBrYI292xoIknf");
    EXPECT_EQ(t.wxuin, "211722515");
    EXPECT_EQ(t.pass_ticket, "qg%2BL%2BfjN");  // passed on as it stands
}

TEST(LoginXml, RefusalCarriesTheServicesMessage)
{
    // A non-zero ret carries the service's message unchanged and needs no tokens.
    auto t = parse_login_xml("<error><ret>1203</ret><message>为了你的帐号安全，此微信号不能登录网页微信。</message></error>");
    EXPECT_EQ(t.ret, 1203);
    EXPECT_EQ(t.message, "为了你的帐号安全，此微信号不能登录网页微信。");
}

TEST(LoginXml, RefusesBrokenOrIncompleteAnswers)
{
    // Refused: empty or unclosed XML, a wrong root, a missing or non-numeric ret, ret 0 with
    // tokens missing, a wxuin with a letter, and a skey with a space.
    for (const char* body : {"", "<error><ret>0</ret>", "<other/>", "<error></error>", "<error><ret>x</ret></error>",
                             "<error><ret>0</ret><skey>a</skey></error>",
                             "<error><ret>0</ret><skey>a</skey><wxsid>b</wxsid><wxuin>12x</wxuin><pass_ticket>c</pass_ticket></error>",
                             "<error><ret>0</ret><skey>a b</skey><wxsid>b</wxsid><wxuin>1</wxuin><pass_ticket>c</pass_ticket></error>"})
        EXPECT_THROW(parse_login_xml(body), MalformedAnswer) << body;
}

TEST(SyncCheck, ReadsRetcodeAndSelector)
{
    // Retcode and selector may be quoted or bare, with spaces around the separators.
    auto a = parse_synccheck("window.synccheck={retcode:\"0\",selector:\"2\"}");
    EXPECT_EQ(a.retcode, 0);
    EXPECT_EQ(a.selector, 2);
    EXPECT_EQ(parse_synccheck("window.synccheck={retcode:\"1101\",selector:\"0\"}").retcode, 1101);
    EXPECT_EQ(parse_synccheck("window.synccheck={ retcode : 0 , selector : 7 }").selector, 7);
}

TEST(SyncCheck, RefusesTruncatedAnswers)
{
    // Refused: answers cut off partway, one missing the `window.synccheck=` prefix, and an empty
    // quoted retcode.
    for (const char* body : {"", "window.synccheck={retcode:\"0\"", "window.synccheck={retcode:\"0\",selector:\"",
                             "{retcode:\"0\",selector:\"2\"}", "window.synccheck={retcode:\"\",selector:\"2\"}"})
        EXPECT_THROW(parse_synccheck(body), MalformedAnswer) << body;
}

TEST(JsonAnswers, InitReadsAccountContactsAndKeys)
{
    // Init answers are read into typed records: the account, its contacts with their members, the
    // sync key and a new SKey.
    auto a = parse_init_answer(R"({"BaseResponse":{"Ret":0,"ErrMsg":""},
        "User":{"UserName":"@me","NickName":"Me <span class=\"emoji emoji1f525\"></span>"},
        "ContactList":[{"UserName":"@@g","NickName":"G","MemberList":[{"UserName":"@m","NickName":"M","DisplayName":"D"}]}],
        "SyncKey":{"Count":2,"List":[{"Key":1,"Val":704152857},{"Key":2,"Val":704152996}]},"SKey":"@crypt_new"})");
    EXPECT_EQ(a.user.UserName, "@me");
    // The emoji markup in NickName is turned into the character while reading.
    EXPECT_EQ(a.user.NickName, "Me \U0001F525");
    ASSERT_EQ(a.contacts.size(), 1u);
    ASSERT_EQ(a.contacts[0].MemberList.size(), 1u);
    // A MemberList here is looked up by the member's UserName and gives the name to show: the
    // DisplayName when one is given.
    EXPECT_EQ(a.contacts[0].MemberList.find("@m"), "D");
    // Pairs are written as Key_Val and joined with '|' in list order.
    EXPECT_EQ(a.sync_key.joined(), "1_704152857|2_704152996");
    EXPECT_EQ(a.sync_key.as_json()["Count"], 2);
    EXPECT_EQ(a.skey, "@crypt_new");
}

TEST(JsonAnswers, NonZeroRetNeedsNothingElse)
{
    // With a non-zero Ret nothing else is required.
    EXPECT_EQ(parse_init_answer(R"({"BaseResponse":{"Ret":1101,"ErrMsg":""}})").base.ret, 1101);
    EXPECT_EQ(parse_sync_answer(R"({"BaseResponse":{"Ret":1102}})").base.ret, 1102);
    // What the answer would hold is not looked at, wherever it stands.
    EXPECT_EQ(parse_init_answer(R"({"User":"?","SyncKey":[],"BaseResponse":{"Ret":1101}})").base.ret, 1101);
    // Ret 1101 stands after the AddMsgList, yet that list is not kept, so the reader does not act
    // on the lists before it knows Ret.
    auto sync = parse_sync_answer(R"({"AddMsgList":[{"MsgId":"1"}],"BaseResponse":{"Ret":1101},"SyncKey":7})");
    EXPECT_EQ(sync.base.ret, 1101);
    EXPECT_TRUE(sync.messages.empty());
}

TEST(JsonAnswers, RefusesWrongShapes)
{
    // Refused for init: not JSON or not an object, no Ret, an empty UserName, no SyncKey, key
    // entries without Val or not objects, and a ContactList that is an object. The sync bodies
    // below are refused too: lists of the wrong shape, a key missing Val, a negative Val, a Val
    // past 18446744073709551615, a Val given as text with a fraction, a SyncKey that is a list,
    // and an unclosed object.
    for (const char* body : {"", "{", "[]", R"({"User":{}})", R"({"BaseResponse":{}})",
                             R"({"BaseResponse":{"Ret":0},"User":{"UserName":""},"SyncKey":{"List":[{"Key":1,"Val":1}]}})",
                             R"({"BaseResponse":{"Ret":0},"User":{"UserName":"@me"}})",
                             R"({"BaseResponse":{"Ret":0},"User":{"UserName":"@me"},"SyncKey":{"List":[{"Key":1}]}})",
                             R"({"BaseResponse":{"Ret":0},"User":{"UserName":"@me"},"SyncKey":{"List":[1]}})",
                             R"({"BaseResponse":{"Ret":0},"User":{"UserName":"@me"},"ContactList":{},"SyncKey":{"List":[{"Key":1,"Val":2}]}})"})
        EXPECT_THROW(parse_init_answer(body), MalformedAnswer) << body;
    EXPECT_THROW(parse_contact_page(R"({"BaseResponse":{"Ret":0}})"), MalformedAnswer);
    // A batch answer whose ContactList is not a list is refused as a whole.
    EXPECT_THROW(parse_batch_contact_answer(R"({"BaseResponse":{"Ret":0},"ContactList":7})"), MalformedAnswer);
    EXPECT_THROW(parse_plain_answer(R"({"BaseResponse":{"Ret":1.5}})"), MalformedAnswer);
    // Text after the closing brace makes the whole answer malformed, not just ignored.
    EXPECT_THROW(parse_plain_answer(R"({"BaseResponse":{"Ret":0}} trailing)"), MalformedAnswer);
    // A MsgID that is an object is refused in a send answer, which holds no entries that could be
    // left out instead.
    EXPECT_THROW(parse_send_answer(R"({"BaseResponse":{"Ret":0},"MsgID":{"x":1}})"), MalformedAnswer);
    // A sync answer stands or falls by its lists' shapes and its keys, not
    // by one of their entries.
    for (const char* body : {R"({"BaseResponse":{"Ret":0},"AddMsgList":{}})",
                             R"({"BaseResponse":{"Ret":0},"ModContactList":"@a"})",
                             R"({"BaseResponse":{"Ret":0},"AddMsgList":[{"MsgId":"1"}],"SyncKey":{"List":[{"Key":1}]}})",
                             R"({"BaseResponse":{"Ret":0},"SyncCheckKey":{"List":[{"Key":1,"Val":-5}]}})",
                             R"({"BaseResponse":{"Ret":0},"SyncKey":{"List":[{"Key":1,"Val":18446744073709551616}]}})",
                             R"({"BaseResponse":{"Ret":0},"SyncKey":{"List":[{"Key":1,"Val":"5.5"}]}})",
                             R"({"BaseResponse":{"Ret":0},"SyncKey":[]})",
                             R"({"BaseResponse":{"Ret":0},"AddMsgList":[{"MsgId":"1"}])"})
        EXPECT_THROW(parse_sync_answer(body), MalformedAnswer) << body;
}

TEST(JsonAnswers, SyncReadsMessagesContactsAndBothKeys)
{
    // MsgId may be a number and MsgType text. MsgId is kept as text and MsgType as a number either
    // way.
    auto a = parse_sync_answer(R"({"BaseResponse":{"Ret":0},
        "AddMsgList":[{"MsgId":"123","FromUserName":"@a","ToUserName":"@me","MsgType":37,"Content":"x",
                       "RecommendInfo":{"UserName":"@r","NickName":"R","Content":"hi","Ticket":"t1"}},
                      {"MsgId":456,"MsgType":"1"}],
        "ModContactList":[{"UserName":"@n","NickName":"N"}],"DelContactList":[{"UserName":"@gone"}],
        "SyncKey":{"List":[{"Key":1,"Val":5}]},"SyncCheckKey":{"List":[{"Key":1,"Val":6}]}})");
    ASSERT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(a.messages[0].Recommend.Ticket, "t1");
    EXPECT_EQ(a.messages[1].MsgId, "456");
    EXPECT_EQ(a.messages[1].MsgType, 1);
    EXPECT_EQ(a.modified_contacts.at(0).UserName, "@n");
    // DelContactList records are reduced to their UserName.
    EXPECT_EQ(a.deleted_contacts.at(0), "@gone");
    EXPECT_EQ(a.sync_key.joined(), "1_5");
    // SyncCheckKey is read into its own key, apart from SyncKey.
    EXPECT_EQ(a.sync_check_key.joined(), "1_6");
}

TEST(JsonAnswers, ContactPageSendAndUpload)
{
    // The page's Seq and each member's VerifyFlag are read as numbers.
    auto page = parse_contact_page(R"({"BaseResponse":{"Ret":0},"MemberCount":1,"MemberList":[{"UserName":"@a","NickName":"A","VerifyFlag":24}],"Seq":77})");
    EXPECT_EQ(page.seq, 77);
    EXPECT_EQ(page.members.at(0).VerifyFlag, 24);
    EXPECT_EQ(parse_send_answer(R"({"BaseResponse":{"Ret":0},"MsgID":"99","LocalID":"1"})").msg_id, "99");
    EXPECT_EQ(parse_upload_answer(R"({"BaseResponse":{"Ret":0},"MediaId":"@crypt_m"})").media_id, "@crypt_m");
}

// An answer of contacts read as a stream: the records as before, members
// as the name to show, fields nobody reads skipped whatever their shape.
TEST(JsonAnswers, ContactRecordsAndGroupMembers)
{
    // Fields that are not read, such as HeadImgUrl and Signature here, are skipped whatever their
    // shape. A VerifyFlag given as the text "24" reads as 24. A null MemberList or DisplayName
    // counts as absent.
    auto a = parse_batch_contact_answer(R"({"BaseResponse":{"Ret":0,"ErrMsg":""},"Count":2,"ContactList":[
        {"UserName":"@@g","NickName":"群<span class=\"emoji emoji1f525\"></span>","ContactFlag":2051,
         "HeadImgUrl":{"odd":[1,2,{"x":null}]},"Signature":[true],
         "MemberList":[{"UserName":"@m1","NickName":"M1","DisplayName":"名片1","AttrStatus":{}},
                       {"UserName":"@m2","NickName":"M<span class=\"emoji emoji1f600\"></span>","DisplayName":""},
                       {"UserName":"@m3","NickName":"M3","MemberList":"not read"},
                       {"NickName":"nobody"},
                       {"UserName":"@m1","DisplayName":"again"}]},
        {"UserName":"@p","NickName":"P","RemarkName":"备注","VerifyFlag":"24","MemberList":null,"DisplayName":null}]})");
    ASSERT_EQ(a.contacts.size(), 2u);
    const ContactRecord& g = a.contacts[0];
    EXPECT_EQ(g.UserName, "@@g");
    EXPECT_EQ(g.NickName, "群\U0001F525");
    EXPECT_EQ(g.ContactFlag, 2051);
    // Four of the five entries are kept: the one with no UserName is dropped, and the second @m1
    // stays in the list. The lookups below show which name @m1 gives.
    EXPECT_EQ(g.MemberList.size(), 4u);
    // The name shown is the DisplayName when it is not empty, else the NickName with its emoji
    // markup turned into characters. @m3's own MemberList text is not read.
    EXPECT_EQ(g.MemberList.find("@m1"), "名片1");
    EXPECT_EQ(g.MemberList.find("@m2"), "M\U0001F600");
    EXPECT_EQ(g.MemberList.find("@m3"), "M3");
    // An empty name finds nothing, so the member that had no UserName cannot be reached under "".
    EXPECT_EQ(g.MemberList.find(""), std::nullopt);
    const ContactRecord& p = a.contacts[1];
    EXPECT_EQ(p.RemarkName, "备注");
    EXPECT_EQ(p.VerifyFlag, 24);
    EXPECT_TRUE(p.MemberList.empty());
    // skipped stays empty: unread fields of odd shape and the nameless member are not counted as
    // left-out entries.
    EXPECT_TRUE(a.skipped.empty());
}

// One odd entry among good ones: the good ones are read, the odd one is
// left out and described, and the sync keys are read.
struct OddEntry {
    const char* name;
    const char* list;   // where the odd entry stands, between two good ones
    const char* entry;
    const char* reason;
    const char* id;  // of the odd entry, when it can be read
};

class SyncWithOddEntry : public ::testing::TestWithParam<OddEntry> {};

TEST_P(SyncWithOddEntry, ReadsTheOthersAndTheKeys)
{
    const OddEntry& odd = GetParam();
    // Gives the odd entry and a comma only for the list named in the case. Every other list keeps
    // just its two good entries, so the counts checked below hold in every case.
    auto in = [&](const std::string& list) { return list == odd.list ? std::string(odd.entry) + "," : std::string(); };
    // DelContactList mixes a bare name and a record, so both shapes are taken as deleted names.
    std::string body = R"({"BaseResponse":{"Ret":0},"AddMsgList":[{"MsgId":"1","MsgType":1,"Content":"a"},)" + in("AddMsgList")
                       + R"({"MsgId":"3","MsgType":1,"Content":"c","CreateTime":1700000000}],
        "ModContactList":[{"UserName":"@m1"},)" + in("ModContactList") + R"({"UserName":"@m3"}],
        "DelContactList":["@d1",)" + in("DelContactList") + R"({"UserName":"@d3"}],
        "SyncKey":{"Count":1,"List":[{"Key":1,"Val":5}]},"SyncCheckKey":{"List":[{"Key":1,"Val":6}]}})";
    SyncAnswer a = parse_sync_answer(body);
    ASSERT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(a.messages[0].Content, "a");
    EXPECT_EQ(a.messages[1].MsgId, "3");
    // CreateTime is read on the entry after the odd one, so reading goes on past it.
    EXPECT_EQ(a.messages[1].CreateTime, 1700000000);
    ASSERT_EQ(a.modified_contacts.size(), 2u);
    EXPECT_EQ(a.modified_contacts[1].UserName, "@m3");
    // "@d1" given as text and {"UserName":"@d3"} given as a record both become plain names.
    EXPECT_EQ(a.deleted_contacts, (std::vector<std::string>{"@d1", "@d3"}));
    EXPECT_EQ(a.sync_key.joined(), "1_5");
    EXPECT_EQ(a.sync_check_key.joined(), "1_6");
    ASSERT_EQ(a.skipped.size(), 1u);
    // where is the list's name followed by the index, e.g. AddMsgList[1].
    EXPECT_EQ(a.skipped[0].where, std::string(odd.list) + "[1]");
    // The id is read even when it stands after the bad field. It stays empty when the entry is not
    // an object or the id itself is the bad field.
    EXPECT_EQ(a.skipped[0].id, odd.id);
    EXPECT_EQ(a.skipped[0].reason, odd.reason);
    EXPECT_EQ(a.skipped[0].describe().find("secret"), std::string::npos);  // never what it held
}

// Each reason names a field of the wrong type, or an entry that is not an object. A MsgType too
// large for its field is out of range rather than of the wrong type. RecommendInfo is checked
// field by field, like the message around it.
INSTANTIATE_TEST_SUITE_P(
    Entries, SyncWithOddEntry,
    ::testing::Values(
        OddEntry{"time_as_text_with_a_fraction", "AddMsgList", R"({"MsgId":"2","CreateTime":"1700000000.5","Content":"secret"})",
                 "field is not a number: CreateTime", "MsgId 2"},
        OddEntry{"object_in_a_text_field", "AddMsgList", R"({"MsgId":"2","Content":{"text":"secret"}})", "field is not text: Content",
                 "MsgId 2"},
        OddEntry{"list_in_a_text_field_deep", "AddMsgList", R"({"MsgId":"2","FileName":[[["secret"]],{"a":[]}],"MsgType":1})",
                 "field is not text: FileName", "MsgId 2"},
        OddEntry{"id_after_the_odd_field", "AddMsgList", R"({"MsgType":true,"Content":"secret","MsgId":2})",
                 "field is not a number: MsgType", "MsgId 2"},
        OddEntry{"fraction_in_the_id", "AddMsgList", R"({"MsgId":2.5,"Content":"secret"})", "field is not text: MsgId", ""},
        OddEntry{"type_beyond_64_bits", "AddMsgList", R"({"MsgId":"2","MsgType":18446744073709551615})",
                 "number out of range: MsgType", "MsgId 2"},
        OddEntry{"array_where_an_entry_belongs", "AddMsgList", R"(["secret",{"MsgId":"2"}])", "message is not an object", ""},
        OddEntry{"number_where_an_entry_belongs", "AddMsgList", "7", "message is not an object", ""},
        OddEntry{"null_entry", "AddMsgList", "null", "message is not an object", ""},
        OddEntry{"recommend_info_as_text", "AddMsgList", R"({"MsgId":"2","MsgType":37,"RecommendInfo":"secret"})",
                 "field is not an object: RecommendInfo", "MsgId 2"},
        OddEntry{"recommend_info_wrong_field", "AddMsgList", R"({"MsgId":"2","MsgType":37,"RecommendInfo":{"UserName":"@r","Ticket":["secret"]}})",
                 "field is not text: Ticket", "MsgId 2"},
        OddEntry{"contact_flag_as_words", "ModContactList", R"({"UserName":"@m2","NickName":"secret","VerifyFlag":"eight"})",
                 "field is not a number: VerifyFlag", "UserName @m2"},
        OddEntry{"contact_as_text", "ModContactList", R"("@m2")", "contact record is not an object", ""},
        OddEntry{"contact_members_not_a_list", "ModContactList", R"({"UserName":"@@m2","MemberList":{"UserName":"@x"}})",
                 "field is not a list: MemberList", "UserName @@m2"},
        OddEntry{"deleted_as_number", "DelContactList", "2", "DelContactList entry of unexpected type", ""},
        OddEntry{"deleted_name_not_text", "DelContactList", R"({"UserName":{"a":"secret"}})", "field is not text: UserName", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonAnswers, AnOddMemberLeavesTheGroupRead)
{
    // One member has a fractional DisplayName. The group is still read with its other two members.
    auto a = parse_sync_answer(R"({"BaseResponse":{"Ret":0},"ModContactList":[
        {"UserName":"@@g","MemberList":[{"UserName":"@a","NickName":"A"},{"UserName":"@b","DisplayName":7.5},{"UserName":"@c","NickName":"C"}]}]})");
    ASSERT_EQ(a.modified_contacts.size(), 1u);
    EXPECT_EQ(a.modified_contacts[0].MemberList.size(), 2u);
    EXPECT_EQ(a.modified_contacts[0].MemberList.find("@c"), "C");
    ASSERT_EQ(a.skipped.size(), 1u);
    // describe joins where, the id in parentheses, and the reason. The path goes down into the
    // member, e.g. ModContactList[0].MemberList[1] (UserName @b).
    EXPECT_EQ(a.skipped[0].describe(), "ModContactList[0].MemberList[1] (UserName @b): field is not text: DisplayName");
}

// Many odd entries are counted past the first fifty; a thousand of them
// are no longer odd entries but an answer we cannot read.
TEST(JsonAnswers, ManyOddEntries)
{
    // Builds `count` bare numbers, each an odd contact entry, followed by one good record.
    auto with_odd = [](int count) {
        std::string body = R"({"BaseResponse":{"Ret":0},"ModContactList":[)";
        for (int i = 0; i < count; ++i)
            body += "1,";
        return body + R"({"UserName":"@last"}]})";
    };
    auto a = parse_sync_answer(with_odd(1000));
    ASSERT_EQ(a.modified_contacts.size(), 1u);
    // Fifty-one entries: the first fifty odd entries, each with its place, and one summary for the
    // other 950 of the thousand.
    ASSERT_EQ(a.skipped.size(), 51u);
    EXPECT_EQ(a.skipped[49].where, "ModContactList[49]");
    EXPECT_EQ(a.skipped[50].describe(), "950 more entries left out");
    // The limit is exact: a thousand are counted, and one more makes the answer malformed.
    EXPECT_THROW(parse_sync_answer(with_odd(1001)), MalformedAnswer);
}

// Numbers: 64-bit values are read as the service wrote them, never wrapped;
// a fraction where an integer belongs is cut when it is a JSON number.
TEST(JsonAnswers, NumbersKeepEveryDigit)
{
    // The first message's MsgId and NewMsgId are 18446744073709551615, the largest unsigned 64-bit
    // value. The second's MsgId has thirty digits, and the third's is text with leading zeros.
    auto a = parse_sync_answer(R"({"BaseResponse":{"Ret":0},
        "AddMsgList":[{"MsgId":18446744073709551615,"NewMsgId":18446744073709551615,"CreateTime":1700000000.5},
                      {"MsgId":123456789012345678901234567890,"CreateTime":"1700000001"},
                      {"MsgId":"0009223372036854775808","MsgType":-1}],
        "SyncKey":{"List":[{"Key":1,"Val":18446744073709551615},{"Key":1000,"Val":9223372036854775808},{"Key":"2","Val":"704152996"}]}})");
    ASSERT_EQ(a.messages.size(), 3u);
    EXPECT_EQ(a.messages[0].MsgId, "18446744073709551615");
    // A JSON number with a fraction is cut to 1700000000. Text with a fraction was refused in the
    // cases above.
    EXPECT_EQ(a.messages[0].CreateTime, 1700000000);
    EXPECT_EQ(a.messages[1].MsgId, "123456789012345678901234567890");
    EXPECT_EQ(a.messages[1].CreateTime, 1700000001);
    EXPECT_EQ(a.messages[2].MsgId, "0009223372036854775808");
    // A negative MsgType is read as -1.
    EXPECT_EQ(a.messages[2].MsgType, -1);
    // A Key given as the text "2" is read, and Vals up to 18446744073709551615 are written out in
    // full decimal.
    EXPECT_EQ(a.sync_key.joined(), "1_18446744073709551615|1000_9223372036854775808|2_704152996");
    // The JSON sent back keeps the large Vals as integers. Its Count is the list's length, 3,
    // though the answer gave no Count.
    std::string sent = a.sync_key.as_json().dump();
    EXPECT_NE(sent.find(R"({"Key":1,"Val":18446744073709551615})"), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"({"Key":1000,"Val":9223372036854775808})"), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("Count":3)"), std::string::npos) << sent;
}

// A hostile answer nested without end is refused, wherever the nesting
// is: in a field we read, one we skip, or an entry that is left out. Short
// of that, an entry nested deeper than any record costs only itself.
TEST(JsonAnswers, DeepNestingIsRefusedAndADeepEntryCostsOnlyItself)
{
    // depth opening brackets, then as many closing ones.
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // A million levels of nesting in three places: a field no reader uses, a message's Content,
    // and a member record's unread field. Each body must be refused by both readers.
    for (const std::string& where : {std::string(R"({"BaseResponse":{"Ret":0},"Unread":)") + nested(1000000) + "}",
                                     std::string(R"({"BaseResponse":{"Ret":0},"AddMsgList":[{"Content":)") + nested(1000000) + "}]}",
                                     std::string(R"({"BaseResponse":{"Ret":0},"MemberList":[{"UserName":"@a","Odd":)") + nested(1000000) + "}]}"}) {
        EXPECT_THROW(parse_sync_answer(where), MalformedAnswer);
        EXPECT_THROW(parse_contact_page(where), MalformedAnswer);
    }
    // At depth 100 reading goes on. The bare nested list becomes AddMsgList[1] and is left out.
    // The nested field in the next message is skipped as unread, and its Content is kept.
    const SyncAnswer sync = parse_sync_answer(R"({"BaseResponse":{"Ret":0},"AddMsgList":[{"MsgId":"1","Content":"a"},)"
                                              + nested(100) + R"(,{"MsgId":"3","Odd":)" + nested(100)
                                              + R"(,"Content":"c"}]})");
    ASSERT_EQ(sync.messages.size(), 2u);
    EXPECT_EQ(sync.messages[0].Content, "a");
    EXPECT_EQ(sync.messages[1].Content, "c");
    ASSERT_EQ(sync.skipped.size(), 1u);
    EXPECT_EQ(sync.skipped[0].where, "AddMsgList[1]");
    // The contact page skips the same nested field and still reads the member.
    auto page = parse_contact_page(R"({"BaseResponse":{"Ret":0},"MemberList":[{"UserName":"@a","Odd":)" + nested(100) + "}]}");
    EXPECT_EQ(page.members.at(0).UserName, "@a");
}

// One input and the exact output expected; the name labels the case in test output.
struct TextCase {
    const char* name;
    const char* in;
    const char* out;
};

class Unescape : public ::testing::TestWithParam<TextCase> {};

TEST_P(Unescape, DecodesEntitiesAndLineBreaks)
{
    // Entities are decoded once, so &amp;lt; gives &lt;. Only a literal <br/> becomes a line
    // break.
    EXPECT_EQ(unescape_content(GetParam().in), GetParam().out);
}

// Numeric references that are surrogates, empty, or past the last code point are kept as written,
// as is an ampersand that starts no entity.
INSTANTIATE_TEST_SUITE_P(
    Content, Unescape,
    ::testing::Values(TextCase{"plain", "hello", "hello"},
                      TextCase{"entities", "&lt;b&gt; &amp; &quot;q&quot; &#39;s&#39;", "<b> & \"q\" 's'"},
                      TextCase{"line_breaks", "one<br/>two<br/>three", "one\ntwo\nthree"},
                      TextCase{"escaped_break_stays_text", "&lt;br/&gt;", "<br/>"},
                      TextCase{"double_escape_once", "&amp;lt;", "&lt;"},
                      TextCase{"numeric", "&#20320;&#x597D;", "你好"},
                      TextCase{"bad_numeric_kept", "&#xD800; &#; &#99999999;", "&#xD800; &#; &#99999999;"},
                      TextCase{"lone_ampersand", "a & b", "a & b"},
                      TextCase{"chinese", "你好！", "你好！"}),
    [](const auto& info) { return std::string(info.param.name); });

class Emoji : public ::testing::TestWithParam<TextCase> {};

TEST_P(Emoji, MarkupBecomesCharacters)
{
    // The hex after `emoji` is read as one or more code points, e.g. 1f1e81f1f3 gives two.
    EXPECT_EQ(emoji_markup_to_text(GetParam().in), GetParam().out);
}

// A surrogate value, or a span with no closing tag, is left as markup rather than dropped.
INSTANTIATE_TEST_SUITE_P(
    Names, Emoji,
    ::testing::Values(TextCase{"one", "<span class=\"emoji emoji1f525\"></span>", "\U0001F525"},
                      TextCase{"flag_pair", "<span class=\"emoji emoji1f1e81f1f3\"></span>", "\U0001F1E8\U0001F1F3"},
                      TextCase{"bmp", "a<span class=\"emoji emoji263a\"></span>b", "a\u263Ab"},
                      TextCase{"keycap", "<span class=\"emoji emoji0031fe0f20e3\"></span>", "1\uFE0F\u20E3"},
                      TextCase{"two_in_a_name", "<span class=\"emoji emoji1f600\"></span>x<span class=\"emoji emoji1f601\"></span>",
                               "\U0001F600x\U0001F601"},
                      TextCase{"surrogate_kept", "<span class=\"emoji emojid800\"></span>", "<span class=\"emoji emojid800\"></span>"},
                      TextCase{"unclosed_kept", "<span class=\"emoji emoji1f525\">", "<span class=\"emoji emoji1f525\">"},
                      TextCase{"no_markup", "Zhang San", "Zhang San"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GroupContent, SplitsMemberAndText)
{
    std::string member, text;
    // The sender's id and the text are split at ":<br/>". The text is returned still escaped.
    ASSERT_TRUE(split_group_content("@abc123:<br/>hi &amp; bye", member, text));
    EXPECT_EQ(member, "@abc123");
    EXPECT_EQ(text, "hi &amp; bye");
    // False without an @ prefix, when the prefix holds words with spaces, or when the id is empty.
    EXPECT_FALSE(split_group_content("no prefix", member, text));
    EXPECT_FALSE(split_group_content("@x said hi:<br/>t", member, text));
    EXPECT_FALSE(split_group_content(":<br/>t", member, text));
}

}  // namespace
}  // namespace tavrin::web
