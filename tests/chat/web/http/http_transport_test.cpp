// The transport against a small HTTP server of its own on loopback: cookies
// across threads, each thread's connections, the kinds of failure and the
// encodings it asks for.
#include <atomic>
#include <barrier>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include "chat/web/http/http_transport.h"
#include "tests/support/loopback_socket.h"

namespace tavrin::web {
namespace {

using namespace std::chrono_literals;

// Every URL carries this, as the client's carry tokens: no message may.
const std::string kToken = "tok3nN0tForMessages";

std::string gzip(const std::string& data)
{
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer rather than a
    // zlib one, the form an answer with Content-Encoding: gzip carries.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the largest output the input can need, so the single Z_FINISH call below
    // reaches Z_STREAM_END; the string is then cut to total_out.
    std::string out(deflateBound(&z, data.size()), '\0');
    // zlib's next_in is not const, so the cast is needed even though deflate only reads the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Percent-encodes every byte except letters, digits, '-', '_' and '.', so a whole Set-Cookie line
// travels as one query value: "sid=first; Path=/" becomes "sid%3Dfirst%3B%20Path%3D%2F".
std::string query_escaped(const std::string& text)
{
    std::string out;
    // Taking each byte as unsigned char keeps std::isalnum's argument non-negative for bytes above
    // 127 and makes %02X print exactly two digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            // Room for '%', two hex digits and the terminator.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The path that has the server answer with these Set-Cookie lines.
std::string setting(const std::vector<std::string>& set_cookie, int wait_ms = 0)
{
    // The /set handler reads wait_ms with std::stoi, so the parameter is always sent, as 0 when
    // there is no wait.
    std::string path = "/set?wait_ms=" + std::to_string(wait_ms);
    for (const std::string& line : set_cookie)
        path += "&c=" + query_escaped(line);
    return path;
}

// Answers as plain bytes, so the server never compresses on its own.
void answer(httplib::Response& r, const std::string& body)
{
    r.set_content(body, "application/octet-stream");
}

// A cpp-httplib server on a loopback port the system picks, with one route for each behaviour the
// tests need, listening on its own thread from construction until destruction.
class LocalServer {
public:
    LocalServer()
    {
        // Connections stay open for up to 1000 requests and 5 s idle, so a client that reuses its
        // connection keeps the same source port across a test's rounds.
        svr_.set_keep_alive_max_count(1000);
        svr_.set_keep_alive_timeout(5);
        svr_.set_tcp_nodelay(true);
        svr_.Get("/cookie", [](const httplib::Request& q, httplib::Response& r) {
            // Echoes the Cookie header, so a test sees exactly what the transport sent; the body
            // is empty when none was sent.
            answer(r, q.get_header_value("Cookie"));
        });
        // Each c= parameter becomes a Set-Cookie line as written.
        svr_.Get("/set", [](const httplib::Request& q, httplib::Response& r) {
            // Sleeping before answering keeps each transfer open long enough for concurrent ones
            // to overlap.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(q.get_param_value("wait_ms"))));
            for (size_t i = 0; i < q.get_param_value_count("c"); ++i)
                r.headers.emplace("Set-Cookie", q.get_param_value("c", i));
            answer(r, "ok");
        });
        svr_.Get("/port", [](const httplib::Request& q, httplib::Response& r) {
            // The client's source port: the same value on two requests means they went over the
            // same connection.
            answer(r, std::to_string(q.remote_port));
        });
        // Handlers run on the server's worker threads while the test reads from its own, so the
        // record is kept under mutex_.
        svr_.Get("/encoding", [this](const httplib::Request& q, httplib::Response& r) {
            {
                std::lock_guard lock(mutex_);
                accept_encoding_.push_back(q.has_header("Accept-Encoding") ? q.get_header_value("Accept-Encoding")
                                                                           : "(none)");
            }
            // The answer is gzip whatever the client asked for, and the test checks both the
            // header sent and the decoded body.
            r.set_header("Content-Encoding", "gzip");
            answer(r, gzip(big_text()));
        });
        svr_.Get("/status", [](const httplib::Request& q, httplib::Response& r) {
            // A 3xx answer gets a Location pointing at /cookie, which would answer 200; a
            // transport that followed it would not fail with the 302 the failure case expects.
            r.status = std::stoi(q.get_param_value("code"));
            if (r.status / 100 == 3)
                r.set_header("Location", "/cookie");
            answer(r, "status");
        });
        svr_.Get("/bytes", [](const httplib::Request& q, httplib::Response& r) {
            answer(r, std::string(std::stoul(q.get_param_value("n")), 'x'));
        });
        svr_.Get("/cut-short", [](const httplib::Request&, httplib::Response& r) {
            // Declares 1000 bytes but writes 3 and then returns false, ending the answer, so the
            // client gets a body shorter than its announced length.
            r.set_content_provider(1000, "application/octet-stream",
                                   [](size_t, size_t, httplib::DataSink& sink) {
                                       sink.write("abc", 3);
                                       return false;
                                   });
        });
        svr_.Get("/bad-gzip", [](const httplib::Request&, httplib::Response& r) {
            // Claims gzip but sends plain text, so decoding it must fail.
            r.set_header("Content-Encoding", "gzip");
            answer(r, "this is not gzip at all, not even close");
        });
        svr_.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
            // 500 ms is longer than the 200 ms timeout case and the 100 ms abort case, so both end
            // before the answer.
            std::this_thread::sleep_for(500ms);
            answer(r, "late");
        });
        // Binding before the thread starts makes the port known before the constructor returns.
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        // A stop before the accept loop runs would go unnoticed by it.
        while (!svr_.is_running())
            std::this_thread::sleep_for(1ms);
    }

    ~LocalServer()
    {
        // listen_after_bind returns only after stop, so stop must come before join or the join
        // never ends.
        svr_.stop();
        thread_.join();
    }

    std::string url(const std::string& path_and_query) const
    {
        // The ticket is joined with '?' or '&' depending on whether a query is already there:
        // "/bytes?n=3" becomes ".../bytes?n=3&ticket=" followed by kToken.
        std::string sep = path_and_query.find('?') == std::string::npos ? "?" : "&";
        return "http://127.0.0.1:" + std::to_string(port_) + path_and_query + sep + "ticket=" + kToken;
    }

    std::vector<std::string> accept_encoding() const
    {
        std::lock_guard lock(mutex_);
        return accept_encoding_;
    }

    // Long and repetitive, so its gzip is far smaller than the text, and the on_body test can
    // check that the decoded text is handed over in more than one piece.
    static std::string big_text()
    {
        std::string s;
        for (int i = 0; i < 2000; ++i)
            s += "line " + std::to_string(i) + " of a text that compresses well\n";
        return s;
    }

private:
    httplib::Server svr_;
    int port_ = 0;
    std::thread thread_;
    // mutable so the const accept_encoding() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> accept_encoding_;
};

// Each test gets a fresh server and transport, and so an empty cookie store and no open
// connections.
class HttpTransportTest : public ::testing::Test {
protected:
    // Returns only the body; any TransportError from perform propagates to the test.
    std::string get(const std::string& path_and_query)
    {
        HttpRequest request;
        request.url = server.url(path_and_query);
        request.timeout = 5s;
        return http.perform(request).body;
    }

    // On a thread of its own, started and ended for this one request.
    std::string get_elsewhere(const std::string& path_and_query)
    {
        std::string body, error;
        // Each call runs on a thread the transport has never seen, joined at once; the exception
        // is caught inside because one escaping a std::thread's function calls std::terminate.
        std::thread([&] {
            try {
                body = get(path_and_query);
            } catch (const std::exception& e) {
                error = e.what();
            }
        }).join();
        EXPECT_EQ(error, "");
        return body;
    }

    // The Cookie header's pairs, sorted: their order is the jar's business.
    static std::string sorted(const std::string& cookie_header)
    {
        // Splits on "; " into a set, so the pairs come out sorted: "uin=42; sid=first" gives
        // "sid=first; uin=42", and an empty header gives "".
        std::set<std::string> pairs;
        size_t at = 0;
        while (at < cookie_header.size()) {
            size_t end = cookie_header.find("; ", at);
            if (end == std::string::npos)
                end = cookie_header.size();
            pairs.insert(cookie_header.substr(at, end - at));
            // Skips the two-character separator; after the last pair, end equals the size, so at
            // passes it and the loop ends.
            at = end + 2;
        }
        std::string out;
        for (const std::string& p : pairs)
            out += (out.empty() ? "" : "; ") + p;
        return out;
    }

    // The names in jar lines, sorted, joined with commas.
    static std::string names_in_jar(const std::vector<std::string>& lines)
    {
        std::set<std::string> names;
        for (const std::string& line : lines) {
            // Starts with one empty field, and each tab opens the next.
            std::vector<std::string> fields(1);
            for (char c : line) {
                if (c == '\t')
                    fields.emplace_back();
                else
                    fields.back() += c;
            }
            // A Netscape-format jar line has seven tab-separated fields (domain, subdomain flag,
            // path, secure, expiry, name, value), so the name is at index 5.
            EXPECT_EQ(fields.size(), 7u) << line;
            // A line of the wrong shape is kept whole, so it shows up in the comparison.
            names.insert(fields.size() == 7 ? fields[5] : line);
        }
        std::string out;
        for (const std::string& n : names)
            out += (out.empty() ? "" : ",") + n;
        return out;
    }

    // Declared before http, so the transport is destroyed first and the server after it.
    LocalServer server;
    HttpTransport http{2s, "tavrin-test"};
};

// ---- cookies ---------------------------------------------------------------

TEST_F(HttpTransportTest, CookiesSetOnOneThreadGoOutOnAnothersNextRequest)
{
    // Cookies set on one short-lived thread reach a request from another: the store belongs to the
    // transport, not to a thread.
    get_elsewhere(setting({"sid=first; Path=/", "uin=42; Path=/"}));
    EXPECT_EQ(sorted(get_elsewhere("/cookie")), "sid=first; uin=42");
    // A new value replaces the old one rather than joining it.
    get_elsewhere(setting({"sid=second; Path=/"}));
    EXPECT_EQ(sorted(get("/cookie")), "sid=second; uin=42");
    EXPECT_EQ(http.cookie_value("sid"), "second");
    // Two entries: the second sid replaced the first rather than adding one.
    EXPECT_EQ(http.export_cookies().size(), 2u);
}

TEST_F(HttpTransportTest, CookiesSetByTransfersRunningAtOnceAreAllKept)
{
    // Each transfer starts with the same store and ends after the others
    // began: none may overwrite what another brought back.
    constexpr int kThreads = 4;
    // The barrier releases all four together, and the server's 150 ms wait keeps their transfers
    // open at the same time.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                get(setting({"c" + std::to_string(i) + "=v" + std::to_string(i) + "; Path=/"}, 150));
            } catch (const std::exception&) {
                ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    ASSERT_EQ(failures.load(), 0);
    // All four names survive, so no transfer's cookies replaced the store with its own view of it.
    EXPECT_EQ(names_in_jar(http.export_cookies()), "c0,c1,c2,c3");
    EXPECT_EQ(sorted(get("/cookie")), "c0=v0; c1=v1; c2=v2; c3=v3");
}

// Parameterised by a Set-Cookie line that removes the cookie named gone.
class CookieDeletion : public HttpTransportTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CookieDeletion, IsGoneFromTheStoreAndLaterRequests)
{
    get_elsewhere(setting({"gone=1; Path=/", "kept=2; Path=/"}));
    ASSERT_EQ(http.cookie_value("gone"), "1");
    get_elsewhere(setting({GetParam()}));
    EXPECT_EQ(http.cookie_value("gone"), std::nullopt);
    EXPECT_EQ(names_in_jar(http.export_cookies()), "kept");
    // The body is exactly kept=2, so the deleted cookie is not sent even with an empty value.
    EXPECT_EQ(get_elsewhere("/cookie"), "kept=2");
}

// Three ways to delete: an Expires in the past, Max-Age of zero and a negative Max-Age.
INSTANTIATE_TEST_SUITE_P(Forms, CookieDeletion,
                         ::testing::Values("gone=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
                                           "gone=x; Path=/; Max-Age=0",
                                           "gone=x; Path=/; Max-Age=-1"));

TEST_F(HttpTransportTest, ACookieThatExpiresIsNoLongerKeptOrSent)
{
    get(setting({"brief=1; Path=/; Max-Age=1", "kept=2; Path=/"}));
    ASSERT_EQ(http.cookie_value("brief"), "1");
    std::this_thread::sleep_for(2100ms);  // expiry counts whole seconds
    EXPECT_EQ(http.cookie_value("brief"), std::nullopt);
    EXPECT_EQ(names_in_jar(http.export_cookies()), "kept");
    EXPECT_EQ(get("/cookie"), "kept=2");
}

TEST_F(HttpTransportTest, ExportedJarRestoresTheSessionInAnotherTransport)
{
    get(setting({"sid=abc; Path=/; HttpOnly", "uin=7; Path=/; Max-Age=3600"}));
    std::vector<std::string> kept = http.export_cookies();
    ASSERT_EQ(kept.size(), 2u);

    HttpTransport other(2s, "tavrin-test");
    std::vector<std::string> lines = kept;
    // Two lines that are not jar lines; the import is expected to skip them, leaving exactly the
    // two real cookies.
    lines.push_back("not a jar line");
    lines.push_back("Set-Cookie: injected=1");
    other.import_cookies(lines);
    EXPECT_EQ(other.export_cookies().size(), 2u);
    HttpRequest request;
    request.url = server.url("/cookie");
    EXPECT_EQ(sorted(other.perform(request).body), "sid=abc; uin=7");

    // After clearing, no Cookie header is sent, so /cookie answers with an empty body.
    other.clear_cookies();
    EXPECT_TRUE(other.export_cookies().empty());
    EXPECT_EQ(other.perform(request).body, "");
}

// ---- connections -----------------------------------------------------------

TEST_F(HttpTransportTest, EachThreadKeepsOneConnectionOfItsOwn)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 12;
    // The barrier puts all four threads' requests in flight together every round, so sharing one
    // connection among threads would show up as repeated ports across threads.
    std::barrier round(kThreads);
    std::vector<std::vector<std::string>> ports(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // All threads' requests of a round run at once.
                round.arrive_and_wait();
                try {
                    ports[t].push_back(get("/port"));
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    ASSERT_EQ(failures.load(), 0);

    std::set<std::string> seen;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(ports[t].size(), static_cast<size_t>(kRounds));
        std::set<std::string> own(ports[t].begin(), ports[t].end());
        // One port over twelve requests: the thread reused its connection rather than opening one
        // per request.
        EXPECT_EQ(own.size(), 1u) << "thread " << t << " opened a connection per request or took another's";
        seen.insert(own.begin(), own.end());
    }
    // Four different ports: no two threads used the same connection.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads)) << "threads shared a connection";
}

// Runs what it is given on one thread that lives until it is destroyed.
class Worker {
public:
    // thread_ is the last member, so the mutex, condition variable, job and flag are constructed
    // before loop() starts using them.
    Worker() : thread_([this] { loop(); }) {}
    // done_ is set under the lock so loop() cannot miss it between checking its condition and
    // waiting.
    ~Worker()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Hands over one job and blocks until loop() has run it and cleared job_, so the job has
    // finished on the worker thread when run returns.
    void run(std::function<void()> job)
    {
        std::unique_lock lock(mutex_);
        job_ = std::move(job);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !job_; });
    }

private:
    void loop()
    {
        std::unique_lock lock(mutex_);
        while (true) {
            // The job runs with mutex_ held (run's wait has released it), so a job must not call
            // run itself.
            cv_.wait(lock, [&] { return done_ || job_; });
            // A pending job is run before done_ is checked, so a job handed over just before
            // destruction still runs.
            if (job_) {
                job_();
                job_ = nullptr;
                cv_.notify_all();
            } else if (done_) {
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool done_ = false;
    std::thread thread_;
};

TEST_F(HttpTransportTest, TransportsAndThreadsMayEndInEitherOrder)
{
    // A second server, so transports made later connect to another port than the one the worker
    // thread used before.
    LocalServer second;
    auto worker = std::make_unique<Worker>();
    std::string body;
    auto use = [&](HttpTransport& t, const LocalServer& s) {
        worker->run([&] {
            HttpRequest request;
            request.url = s.url("/port");
            body = t.perform(request).body;
        });
        EXPECT_FALSE(body.empty());
        body.clear();
    };

    // The transport goes while the thread that used it lives on, and the
    // thread then uses transports made after it, perhaps where it was.
    for (int i = 0; i < 3; ++i) {
        // Each round makes a new transport, uses it on the worker thread against alternating
        // servers and destroys it while that thread lives on.
        auto gone = std::make_unique<HttpTransport>(2s, "tavrin-test");
        use(*gone, i % 2 ? second : server);
        gone.reset();
    }
    // The thread goes while the transport it used lives on.
    use(http, server);
    // The worker thread ends while http lives; a new thread then uses http, and the test thread
    // uses it last.
    worker.reset();
    worker = std::make_unique<Worker>();
    use(http, second);
    EXPECT_FALSE(get("/port").empty());
}

// ---- failures --------------------------------------------------------------

int closed_port()
{
    // A loopback port nothing listens on, so connecting to it is refused.
    return testing::unused_loopback_port();
}

struct FailureCase {
    const char* name;
    std::string path;  // empty: a port nothing listens on
    TransportFailure kind;
    // What TransportError::status() is expected to give: the answer's code for http_status, 0
    // otherwise.
    long status = 0;
    size_t max_body = kDefaultMaxBody;
    std::chrono::milliseconds timeout = 5s;
    // When set, the request's abort callback starts returning true 100 ms after the request
    // begins.
    bool abort_soon = false;
};

class Failure : public HttpTransportTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, IsOfItsKindAndKeepsTheUrlOut)
{
    const FailureCase& c = GetParam();
    HttpRequest request;
    // The refused case builds its URL by hand but still carries kToken, so the check on the
    // message below applies to it too.
    request.url = c.path.empty() ? "http://127.0.0.1:" + std::to_string(closed_port()) + "/x?ticket=" + kToken
                                 : server.url(c.path);
    request.max_body = c.max_body;
    request.timeout = c.timeout;
    auto begun = std::chrono::steady_clock::now();
    if (c.abort_soon)
        request.abort = [begun] { return std::chrono::steady_clock::now() - begun > 100ms; };
    try {
        http.perform(request);
        // FAIL() ends the test when perform returns; an exception of another type escapes the
        // catch and is reported by gtest.
        FAIL() << "no failure";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.aborted(), c.kind == TransportFailure::aborted);
        // Neither the token nor the host may appear in the message: the URL is kept out of what a
        // failure says.
        EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
    }
}

// gtest builds test names from this, so each case name must be a valid identifier, hence the
// underscores.
std::string case_name(const ::testing::TestParamInfo<FailureCase>& info)
{
    return info.param.name;
}

// The timeout case (200 ms against a 500 ms answer) counts as unreachable, and a 2001-byte body
// against a limit of 2000 is too_large.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Failure,
    ::testing::Values(FailureCase{"refused", "", TransportFailure::unreachable},
                      FailureCase{"timed_out", "/slow", TransportFailure::unreachable, 0, kDefaultMaxBody, 200ms},
                      FailureCase{"status_500", "/status?code=500", TransportFailure::http_status, 500},
                      FailureCase{"redirect_not_followed", "/status?code=302", TransportFailure::http_status, 302},
                      FailureCase{"one_byte_too_many", "/bytes?n=2001", TransportFailure::too_large, 0, 2000},
                      FailureCase{"cut_short", "/cut-short", TransportFailure::broken_answer},
                      FailureCase{"not_the_encoding_it_claims", "/bad-gzip", TransportFailure::broken_answer},
                      FailureCase{"aborted", "/slow", TransportFailure::aborted, 0, kDefaultMaxBody, 5s, true}),
    case_name);

// Exactly max_body bytes is accepted; with the 2001-byte failure case this pins the limit on both
// sides.
TEST_F(HttpTransportTest, AnAnswerUpToMaxBodyIsWhole)
{
    HttpRequest request;
    request.url = server.url("/bytes?n=2000");
    request.max_body = 2000;
    EXPECT_EQ(http.perform(request).body, std::string(2000, 'x'));
}

// ---- what comes back -------------------------------------------------------

TEST_F(HttpTransportTest, AsksForGzipAloneAndDecodesIt)
{
    EXPECT_EQ(get("/encoding"), LocalServer::big_text());
    // The transport asked only for gzip, not for several encodings.
    EXPECT_EQ(server.accept_encoding(), std::vector<std::string>{"gzip"});
}

TEST_F(HttpTransportTest, BodyHandedOverAsItArrivesCountsAgainstMaxBody)
{
    HttpRequest request;
    request.url = server.url("/encoding");
    std::string pieces;
    int calls = 0;
    // With on_body set, the decoded body is handed over in pieces and the returned body stays
    // empty.
    request.on_body = [&](std::string_view piece) {
        pieces += piece;
        ++calls;
    };
    HttpResponse r = http.perform(request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(pieces, LocalServer::big_text());
    EXPECT_GT(calls, 1);

    // The compressed answer is far smaller than the text, so a limit one byte short of the decoded
    // size failing shows the limit counts decoded bytes handed to the reader.
    request.max_body = LocalServer::big_text().size() - 1;
    try {
        http.perform(request);
        ADD_FAILURE() << "no failure";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportFailure::too_large);
    }

    // What the reader throws comes out as it is.
    request.max_body = kDefaultMaxBody;
    // The reader's own exception type must come out of perform, not a TransportError.
    request.on_body = [](std::string_view) { throw std::invalid_argument("reader refused"); };
    EXPECT_THROW(http.perform(request), std::invalid_argument);
    // And the thread's connections still work afterwards.
    EXPECT_EQ(get("/bytes?n=3"), "xxx");
}

}  // namespace
}  // namespace tavrin::web
