// The readers of the service's answers: what they take, and what they refuse.
#include "chat/protocol_parsers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::web {
namespace {

// The answer is JavaScript assignments, not JSON. The code and the quoted uuid are picked out of
// them.
TEST(JsLogin, ReadsCodeAndUuid)
{
    auto a = parse_jslogin("window.QRLogin.code = 200; window.QRLogin.uuid = \"wcXrINkB9Q==\";");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.uuid, "wcXrINkB9Q==");
}

// A code other than 200 is taken without any uuid.
TEST(JsLogin, OtherCodeNeedsNoUuid)
{
    EXPECT_EQ(parse_jslogin("window.QRLogin.code = 400;").code, 400);
}

TEST(JsLogin, RefusesWhatIsNotAnAnswer)
{
    // Each must throw: an empty code, 200 with no uuid, a uuid with a space or with no closing
    // quote, an HTML error page, and a code with too many digits to be read as a number.
    for (const char* body : {"", "window.QRLogin.code = ;", "window.QRLogin.code = 200;",
                             "window.QRLogin.code = 200; window.QRLogin.uuid = \"a b\";",
                             "window.QRLogin.code = 200; window.QRLogin.uuid = \"unterminated",
                             "<html>502 Bad Gateway</html>", "window.QRLogin.code = 99999999999999999999;"})
        EXPECT_THROW(parse_jslogin(body), MalformedAnswer) << body;
}

// 408, 201 and 400 carry nothing more, and a userAvatar after 201 is ignored. A 200 brings a
// redirect_uri that is taken whole, query string included.
TEST(LoginPoll, ReadsEveryAnswer)
{
    EXPECT_EQ(parse_login_poll("window.code=408;").code, 408);
    EXPECT_EQ(parse_login_poll("window.code=201;window.userAvatar = 'data:img/jpg;base64,AAA=';").code, 201);
    EXPECT_EQ(parse_login_poll("window.code=400;").code, 400);
    auto ok = parse_login_poll(
        "window.code=200;\nwindow.redirect_uri=\"https://wx2.qq.com/cgi-bin/mmwebwx-bin/webwxnewloginpage?ticket=T&uuid=U&lang=zh_CN&scan=1532083897\";");
    EXPECT_EQ(ok.code, 200);
    EXPECT_EQ(ok.redirect_uri,
              "https://wx2.qq.com/cgi-bin/mmwebwx-bin/webwxnewloginpage?ticket=T&uuid=U&lang=zh_CN&scan=1532083897");
}

TEST(LoginPoll, ConfirmationWithoutRedirectIsMalformed)
{
    // A 200 needs a redirect_uri that is present and not empty. The key must be exactly
    // `window.code`. A line break inside the quoted uri makes the answer malformed.
    EXPECT_THROW(parse_login_poll("window.code=200;"), MalformedAnswer);
    EXPECT_THROW(parse_login_poll("window.code=200;window.redirect_uri=\"\";"), MalformedAnswer);
    EXPECT_THROW(parse_login_poll("window.codex=408;"), MalformedAnswer);
    EXPECT_THROW(parse_login_poll("window.code=200;window.redirect_uri=\"https://wx.qq.com/a\nb\";"), MalformedAnswer);
}

TEST(LoginXml, ReadsTheTokens)
{
    // Tokens are read from their named tags. Tags the reader has no field for, such as
    // isgrayscale, are ignored.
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
    // A non-zero ret needs none of the tokens, and the message text is kept byte for byte.
    auto t = parse_login_xml("<error><ret>1203</ret><message>为了你的帐号安全，此微信号不能登录网页微信。</message></error>");
    EXPECT_EQ(t.ret, 1203);
    EXPECT_EQ(t.message, "为了你的帐号安全，此微信号不能登录网页微信。");
}

TEST(LoginXml, RefusesBrokenOrIncompleteAnswers)
{
    // Refused: empty or unclosed XML, a wrong root, a missing or non-numeric ret, ret 0 with
    // tokens missing, a wxuin that is not all digits, and a skey holding a space.
    for (const char* body : {"", "<error><ret>0</ret>", "<other/>", "<error></error>", "<error><ret>x</ret></error>",
                             "<error><ret>0</ret><skey>a</skey></error>",
                             "<error><ret>0</ret><skey>a</skey><wxsid>b</wxsid><wxuin>12x</wxuin><pass_ticket>c</pass_ticket></error>",
                             "<error><ret>0</ret><skey>a b</skey><wxsid>b</wxsid><wxuin>1</wxuin><pass_ticket>c</pass_ticket></error>"})
        EXPECT_THROW(parse_login_xml(body), MalformedAnswer) << body;
}

TEST(SyncCheck, ReadsRetcodeAndSelector)
{
    auto a = parse_synccheck("window.synccheck={retcode:\"0\",selector:\"2\"}");
    EXPECT_EQ(a.retcode, 0);
    EXPECT_EQ(a.selector, 2);
    EXPECT_EQ(parse_synccheck("window.synccheck={retcode:\"1101\",selector:\"0\"}").retcode, 1101);
    // Values may be quoted or bare, with spaces around the colons and commas.
    EXPECT_EQ(parse_synccheck("window.synccheck={ retcode : 0 , selector : 7 }").selector, 7);
}

TEST(SyncCheck, RefusesTruncatedAnswers)
{
    // Refused: answers cut off partway, one without the `window.synccheck=` prefix, and an empty
    // quoted retcode.
    for (const char* body : {"", "window.synccheck={retcode:\"0\"", "window.synccheck={retcode:\"0\",selector:\"",
                             "{retcode:\"0\",selector:\"2\"}", "window.synccheck={retcode:\"\",selector:\"2\"}"})
        EXPECT_THROW(parse_synccheck(body), MalformedAnswer) << body;
}

TEST(JsonAnswers, InitReadsAccountContactsAndKeys)
{
    auto a = parse_init_answer(R"({"BaseResponse":{"Ret":0,"ErrMsg":""},
        "User":{"UserName":"@me","NickName":"Me <span class=\"emoji emoji1f525\"></span>"},
        "ContactList":[{"UserName":"@@g","NickName":"G","MemberList":[{"UserName":"@m","NickName":"M","DisplayName":"D"}]}],
        "SyncKey":{"Count":2,"List":[{"Key":1,"Val":704152857},{"Key":2,"Val":704152996}]},"SKey":"@crypt_new"})");
    EXPECT_EQ(a.user.UserName, "@me");
    // Emoji markup in NickName is already turned into the character by the parser.
    EXPECT_EQ(a.user.NickName, "Me \U0001F525");
    ASSERT_EQ(a.contacts.size(), 1u);
    ASSERT_EQ(a.contacts[0].MemberList.size(), 1u);
    EXPECT_EQ(a.contacts[0].MemberList[0].DisplayName, "D");
    // joined writes each pair as Key_Val and joins the pairs with '|' in list order, e.g.
    // 1_704152857|2_704152996.
    EXPECT_EQ(a.sync_key.joined(), "1_704152857|2_704152996");
    EXPECT_EQ(a.sync_key.as_json()["Count"], 2);
    EXPECT_EQ(a.skey, "@crypt_new");
}

TEST(JsonAnswers, NonZeroRetNeedsNothingElse)
{
    // With a non-zero Ret, User, SyncKey and the rest may all be absent.
    EXPECT_EQ(parse_init_answer(R"({"BaseResponse":{"Ret":1101,"ErrMsg":""}})").base.ret, 1101);
    EXPECT_EQ(parse_sync_answer(R"({"BaseResponse":{"Ret":1102}})").base.ret, 1102);
}

TEST(JsonAnswers, RefusesWrongShapes)
{
    // Refused: not JSON or not an object, no BaseResponse or no Ret in it, an empty UserName, no
    // SyncKey, a key entry that lacks Val or is not an object, and a ContactList that is an
    // object.
    for (const char* body : {"", "{", "[]", R"({"User":{}})", R"({"BaseResponse":{}})",
                             R"({"BaseResponse":{"Ret":0},"User":{"UserName":""},"SyncKey":{"List":[{"Key":1,"Val":1}]}})",
                             R"({"BaseResponse":{"Ret":0},"User":{"UserName":"@me"}})",
                             R"({"BaseResponse":{"Ret":0},"User":{"UserName":"@me"},"SyncKey":{"List":[{"Key":1}]}})",
                             R"({"BaseResponse":{"Ret":0},"User":{"UserName":"@me"},"SyncKey":{"List":[1]}})",
                             R"({"BaseResponse":{"Ret":0},"User":{"UserName":"@me"},"ContactList":{},"SyncKey":{"List":[{"Key":1,"Val":2}]}})"})
        EXPECT_THROW(parse_init_answer(body), MalformedAnswer) << body;
    // A contact page with nothing beyond BaseResponse is refused. A MsgType that is an object
    // fails the whole sync answer, and a fractional Ret is not taken as an integer.
    EXPECT_THROW(parse_contact_page(R"({"BaseResponse":{"Ret":0}})"), MalformedAnswer);
    EXPECT_THROW(parse_sync_answer(R"({"BaseResponse":{"Ret":0},"AddMsgList":[{"MsgType":{}}]})"), MalformedAnswer);
    EXPECT_THROW(parse_plain_answer(R"({"BaseResponse":{"Ret":1.5}})"), MalformedAnswer);
}

TEST(JsonAnswers, SyncReadsMessagesContactsAndBothKeys)
{
    // MsgId may be a number and MsgType text. Either way MsgId is kept as text and MsgType as a
    // number, as the second message shows.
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
    auto page = parse_contact_page(R"({"BaseResponse":{"Ret":0},"MemberCount":1,"MemberList":[{"UserName":"@a","NickName":"A","VerifyFlag":24}],"Seq":77})");
    EXPECT_EQ(page.seq, 77);
    EXPECT_EQ(page.members.at(0).VerifyFlag, 24);
    EXPECT_EQ(parse_send_answer(R"({"BaseResponse":{"Ret":0},"MsgID":"99","LocalID":"1"})").msg_id, "99");
    EXPECT_EQ(parse_upload_answer(R"({"BaseResponse":{"Ret":0},"MediaId":"@crypt_m"})").media_id, "@crypt_m");
}

// One input and the exact output expected; the name labels the case in test output.
struct TextCase {
    const char* name;
    const char* in;
    const char* out;
};

class Unescape : public ::testing::TestWithParam<TextCase> {};

// Entities are decoded once, so &amp;lt; gives &lt; and not <. A <br/> becomes a line break only
// when written literally. Numeric references that are surrogates, empty, or past the last code
// point are kept as written, as is an ampersand that starts no entity.
TEST_P(Unescape, DecodesEntitiesAndLineBreaks)
{
    EXPECT_EQ(unescape_content(GetParam().in), GetParam().out);
}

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
    EXPECT_EQ(emoji_markup_to_text(GetParam().in), GetParam().out);
}

// The hex after `emoji` becomes one or more code points. For example, 1f1e81f1f3 gives two and
// 0031fe0f20e3 gives three. A surrogate value, or a span with no closing tag, is left as markup.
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
    // Group content is the sender's id, a colon and <br/>, then the text. The text is returned
    // still escaped, so &amp; stays.
    ASSERT_TRUE(split_group_content("@abc123:<br/>hi &amp; bye", member, text));
    EXPECT_EQ(member, "@abc123");
    EXPECT_EQ(text, "hi &amp; bye");
    // False when the prefix is missing, holds words with spaces, or has an empty id.
    EXPECT_FALSE(split_group_content("no prefix", member, text));
    EXPECT_FALSE(split_group_content("@x said hi:<br/>t", member, text));
    EXPECT_FALSE(split_group_content(":<br/>t", member, text));
}

}  // namespace
}  // namespace tavrin::web
