/*
 * Drives the simulated service's picture upload and send endpoints over plain HTTP, after SetUp
 * has started the service and logged in. parts() cuts a file into kChunk-sized pieces and builds,
 * for each one, the JSON uploadmediarequest and form fields a client sends; upload() posts one
 * piece as multipart form data, and upload_all() posts them in order. The passing tests check that
 * only the last piece's answer carries a MediaId, and that sending with it is recorded as a
 * picture event with the file's size and MD5 and comes back through webwxsync. The parameterized
 * suite spoils one field or piece per case and expects a non-zero Ret, no MediaId and a recorded
 * rejection.
 */
#include "tests/sim/sim_fixture.h"

#include "files/digest.h"

using namespace simtest;

namespace {

// 512 KiB, or 524288 bytes, per piece; a file of n bytes makes ceil(n / kChunk) pieces.
constexpr size_t kChunk = 512 * 1024;

std::string md5_hex(const std::string& data) { return tavrin::digest_hex(tavrin::DigestKind::Md5, data); }

// Bytes come from a formula of the index, so the same size always gives the same content and MD5;
// for example byte 1 is (7919 + 0) & 0xff = 239. Nothing here makes it a real JPEG.
std::string picture(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + i / 13) & 0xff);
    return s;
}

// One upload request as the client builds it; tests spoil single fields.
struct Part {
    json request;                              // uploadmediarequest
    std::map<std::string, std::string> fields;  // the other form fields
    std::string bytes;
};

}  // namespace

class UploadTest : public SimTest {
protected:
    Live l;

    void SetUp() override {
        start();
        l = login();
        ASSERT_EQ(ret_of(l.init), 0);
    }

    // Takes the value after "name=" up to the next ';' or the end of the header; for "a=1;
    // webwx_data_ticket=XY; b=2" it returns "XY".
    std::string cookie_value(const std::string& name) {
        auto at = l.cookie.find(name + "=");
        auto end = l.cookie.find(';', at);
        return l.cookie.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
    }

    // The parts of a whole file, chunked as the protocol says.
    std::vector<Part> parts(const std::string& file, const std::string& to = "", const std::string& media_id = "7001") {
        std::vector<Part> out;
        // A ceiling division: 30000 bytes gives 1 piece, 2 * kChunk + 12345 gives 3, and an empty
        // file gives none.
        size_t chunks = (file.size() + kChunk - 1) / kChunk;
        for (size_t i = 0; i < chunks; ++i) {
            Part p;
            // Each piece's request describes the whole file (StartPos 0, DataLen and TotalLen the
            // full size, the whole file's MD5), so pieces differ only in their form fields and
            // bytes.
            p.request = {{"UploadType", 2},          {"BaseRequest", base(l)},    {"ClientMediaId", media_id},
                         {"TotalLen", file.size()},  {"StartPos", 0},             {"DataLen", file.size()},
                         {"MediaType", 4},           {"FromUserName", own_name()}, {"ToUserName", to.empty() ? friend_a() : to},
                         {"FileMd5", md5_hex(file)}};
            p.fields = {{"id", "WU_FILE_0"},
                        {"name", "mobrek.jpg"},
                        {"type", "image/jpeg"},
                        {"lastModifiedDate", "Thu Jan 01 2024 00:00:00 GMT+0800"},
                        {"size", std::to_string(file.size())},
                        {"mediatype", "pic"},
                        {"webwx_data_ticket", cookie_value("webwx_data_ticket")},
                        {"pass_ticket", l.pass_ticket}};
            // A single piece carries neither field; LargeFileUnchunked copies that shape for a
            // file that needs two pieces.
            if (chunks > 1) {
                p.fields["chunks"] = std::to_string(chunks);
                p.fields["chunk"] = std::to_string(i);
            }
            // The last piece takes what remains, e.g. 12345 bytes for the third piece of 2 *
            // kChunk + 12345.
            p.bytes = file.substr(i * kChunk, kChunk);
            out.push_back(std::move(p));
        }
        return out;
    }

    // The form fields go first, then the request JSON, then the bytes as a file part named
    // "filename". A body that is not JSON parses to a discarded value, which holds no
    // BaseResponse.
    json upload(const Part& p) {
        httplib::MultipartFormDataItems items;
        for (const auto& [k, v] : p.fields) items.push_back({k, v, "", ""});
        items.push_back({"uploadmediarequest", p.request.dump(), "", ""});
        items.push_back({"filename", p.bytes, "mobrek.jpg", "image/jpeg"});
        httplib::Headers h = {{"Cookie", l.cookie}};
        auto res = cli->Post((kBin + "webwxuploadmedia?f=json").c_str(), h, items);
        if (!res) return {{"transport", "error"}};
        return json::parse(res->body, nullptr, false);
    }

    // Uploads every part; the answer to the last one.
    json upload_all(const std::vector<Part>& ps) {
        // Stays null when there are no pieces. The loop stops at the first non-zero Ret, so the
        // pieces after a refused one are never sent.
        json last;
        for (const auto& p : ps) {
            last = upload(p);
            if (ret_of(last) != 0) break;
        }
        return last;
    }

    json send_picture(const std::string& media_id, const std::string& to) {
        json msg = {{"Type", 3},           {"Content", ""},     {"FromUserName", own_name()},
                    {"ToUserName", to},    {"LocalID", "99"},   {"ClientMsgId", "99"}};
        // With an empty id the key is left out altogether, so the service sees a send with no
        // MediaId at all.
        if (!media_id.empty()) msg["MediaId"] = media_id;
        return post(l, "webwxsendmsgimg?fun=async&f=json&lang=zh_CN", {{"Msg", msg}, {"Scene", 0}});
    }
};

TEST_F(UploadTest, ASmallPictureIsUploadedInOnePieceAndSent) {
    std::string file = picture(30000);
    json up = upload_all(parts(file));
    ASSERT_EQ(ret_of(up), 0) << up.dump();
    std::string media_id = up["MediaId"];
    ASSERT_FALSE(media_id.empty());

    json sent = send_picture(media_id, group_g());
    ASSERT_EQ(ret_of(sent), 0) << sent.dump();
    auto pics = events("picture");
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0]["to"], group_g());
    EXPECT_EQ(pics[0]["bytes"], 30000);
    EXPECT_EQ(pics[0]["md5"], md5_hex(file));

    // Syncing from the SyncKey that webwxinit gave should return the picture as the one new
    // message, sent from this account.
    json s = sync(l, l.init["SyncKey"]);
    ASSERT_EQ(s["AddMsgList"].size(), 1u);
    EXPECT_EQ(s["AddMsgList"][0]["MsgType"], 3);
    EXPECT_EQ(s["AddMsgList"][0]["FromUserName"], own_name());
}

TEST_F(UploadTest, ALargePictureIsPutTogetherFromItsChunks) {
    std::string file = picture(2 * kChunk + 12345);
    auto ps = parts(file);
    ASSERT_EQ(ps.size(), 3u);
    json first = upload(ps[0]);
    ASSERT_EQ(ret_of(first), 0) << first.dump();
    // Ret 0 without an id shows that the service accepted the piece but the file is not yet whole.
    EXPECT_EQ(first["MediaId"], "") << "only the last chunk's answer carries the MediaId";
    EXPECT_EQ(ret_of(upload(ps[1])), 0);
    json last = upload(ps[2]);
    ASSERT_EQ(ret_of(last), 0) << last.dump();
    ASSERT_FALSE(last["MediaId"].get<std::string>().empty());

    ASSERT_EQ(ret_of(send_picture(last["MediaId"], friend_a())), 0);
    // The send above is the only one in this test, so the first picture event is the one to check.
    EXPECT_EQ(events("picture")[0]["bytes"], file.size());
    EXPECT_EQ(events("picture")[0]["md5"], md5_hex(file));
}

// size is chosen so that spoil's indexes exist: 1000 gives one piece, kChunk + 10 gives two, 2 *
// kChunk + 10 gives three.
struct BadUpload {
    const char* name;
    std::function<void(std::vector<Part>&)> spoil;
    size_t size;
};

class UploadValidation : public UploadTest, public ::testing::WithParamInterface<BadUpload> {};

TEST_P(UploadValidation, GivesNoMediaIdAndIsRecordedAsRejected) {
    std::string file = picture(GetParam().size);
    auto ps = parts(file);
    GetParam().spoil(ps);
    json last = upload_all(ps);
    EXPECT_NE(ret_of(last), 0) << last.dump();
    EXPECT_EQ(last.value("MediaId", ""), "");
    // The rejection is recorded under the path without its query string.
    EXPECT_TRUE(saw("rejected", kBin + "webwxuploadmedia"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UploadValidation,
    ::testing::Values(
        BadUpload{"WrongMd5", [](auto& ps) { ps[0].request["FileMd5"] = std::string(32, 'a'); }, 1000},
        BadUpload{"WrongMd5OverChunks", [](auto& ps) { ps.back().bytes[0] ^= 1; }, kChunk + 10},
        BadUpload{"ChunkOutOfOrder", [](auto& ps) { std::swap(ps[1], ps[2]); }, 2 * kChunk + 10},
        BadUpload{"ChunkMissing", [](auto& ps) { ps.erase(ps.begin() + 1); }, 2 * kChunk + 10},
        BadUpload{"ChunkTooShort", [](auto& ps) { ps[0].bytes.pop_back(); }, kChunk + 10},
        BadUpload{"LargeFileUnchunked",
                  [](auto& ps) {
                      // The two pieces are merged into one piece of kChunk + 10 bytes with no
                      // chunk fields, which a file of that size may not be sent as.
                      ps[0].bytes += ps[1].bytes;
                      ps[0].fields.erase("chunks");
                      ps[0].fields.erase("chunk");
                      ps.resize(1);
                  },
                  kChunk + 10},
        BadUpload{"WrongChunkCount", [](auto& ps) { for (auto& p : ps) p.fields["chunks"] = "3"; }, kChunk + 10},
        BadUpload{"SizeDisagreesWithTotalLen", [](auto& ps) { ps[0].fields["size"] = "999"; }, 1000},
        BadUpload{"FieldMissing", [](auto& ps) { ps[0].fields.erase("mediatype"); }, 1000},
        BadUpload{"DataTicketFieldWrong", [](auto& ps) { ps[0].fields["webwx_data_ticket"] = "forged"; }, 1000},
        BadUpload{"WrongBaseRequest", [](auto& ps) { ps[0].request["BaseRequest"]["Skey"] = "@crypt_x"; }, 1000},
        BadUpload{"UnknownRecipient", [](auto& ps) { ps[0].request["ToUserName"] = "@stranger"; }, 1000},
        BadUpload{"WrongMediaType", [](auto& ps) { ps[0].request["MediaType"] = 3; }, 1000},
        BadUpload{"RequestNotJson", [](auto& ps) { ps[0].request = "not json"; }, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, APictureSendNeedsTheMediaIdOfAFinishedUpload) {
    auto ps = parts(picture(kChunk + 100));
    json partial = upload(ps[0]);
    ASSERT_EQ(ret_of(partial), 0);
    // After only the first of two pieces there is no MediaId to use, so a send without one and a
    // send with a made-up one are both refused.
    EXPECT_NE(ret_of(send_picture("", friend_a())), 0);
    EXPECT_NE(ret_of(send_picture("@crypt_made_up", friend_a())), 0);
    json done = upload(ps[1]);
    ASSERT_EQ(ret_of(done), 0);
    EXPECT_NE(ret_of(send_picture(done["MediaId"], "@stranger")), 0);
    EXPECT_TRUE(events("picture").empty());
    // The three refused sends above, the last to a recipient the account does not know, account
    // for all three rejections; the accepted first piece adds none.
    EXPECT_EQ(events("rejected").size(), 3u);
    EXPECT_EQ(ret_of(send_picture(done["MediaId"], friend_b())), 0);
    EXPECT_EQ(events("picture").size(), 1u);
}
