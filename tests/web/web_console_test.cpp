// The web console's parts without a browser: which requests the gate lets
// through, how the ring of live calls hands them to readers that keep up
// and to readers that fall behind, and how the server's statistics are
// shared between pages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "web_live.h"
#include "web_security.h"

namespace specdbi_cli::web {
namespace {

TEST(WebGate, RefusesEachRequestWithItsStatus) {
    const std::string token(64, 'a');
    const Gate gate(token, {"127.0.0.1:8350", "localhost:8350"}, "http");
    const std::string cookie = "other=1; specdbi_token=" + token;
    struct Case {
        const char* what;
        RequestFacts request;
        int status;  // 0: let through
    };
    const std::vector<Case> cases = {
        {"the token in the cookie", {"/", "127.0.0.1:8350", "", cookie, ""}, 0},
        {"the token in the address", {"/", "localhost:8350", "", "", token}, 0},
        {"the console's own origin",
         {"/api/call", "127.0.0.1:8350", "http://127.0.0.1:8350", cookie, ""},
         0},
        {"no token", {"/", "127.0.0.1:8350", "", "", ""}, 401},
        {"a shorter token", {"/", "127.0.0.1:8350", "", "", token.substr(1)}, 401},
        {"a wrong token",
         {"/", "127.0.0.1:8350", "", "specdbi_token=" + std::string(64, 'b'), ""},
         401},
        {"a token in another cookie's name",
         {"/", "127.0.0.1:8350", "", "xspecdbi_token=" + token, ""},
         401},
        {"another site's origin", {"/", "127.0.0.1:8350", "http://evil.example", cookie, ""}, 403},
        {"the https origin of an http console",
         {"/", "127.0.0.1:8350", "https://127.0.0.1:8350", cookie, ""},
         403},
        {"a climbing path", {"/../etc/passwd", "127.0.0.1:8350", "", cookie, ""}, 404},
        {"a backslash", {"/..\\x", "127.0.0.1:8350", "", cookie, ""}, 404},
        {"another host", {"/", "evil.example:8350", "", cookie, ""}, 421},
        {"another port", {"/", "127.0.0.1:8351", "", cookie, ""}, 421},
        {"no host", {"/", "", "", cookie, ""}, 421},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto refusal = gate.Check(c.request);
        EXPECT_EQ(refusal ? refusal->status : 0, c.status);
        if (refusal) {
            EXPECT_EQ(refusal->reason.find(token), std::string::npos);
        }
    }
}

TEST(WebGate, KeepsTheTokenInAStrictCookie) {
    EXPECT_EQ(Gate("t", {"h:1"}, "http").CookieHeader(),
              "specdbi_token=t; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(Gate("t", {"h:1"}, "https").CookieHeader(),
              "specdbi_token=t; Path=/; HttpOnly; SameSite=Strict; Secure");
    const std::string a = MakeToken();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, MakeToken());
}

TEST(WebListen, TellsLoopbackAndSplitsTheAddress) {
    for (const char* host : {"127.0.0.1", "127.1.2.3", "[::1]", "::1", "localhost"}) {
        EXPECT_TRUE(IsLoopback(host)) << host;
    }
    for (const char* host : {"192.0.2.1", "0.0.0.0", "[::]", "example.org", "128.0.0.1"}) {
        EXPECT_FALSE(IsLoopback(host)) << host;
    }
    std::string host;
    int port = 0;
    EXPECT_TRUE(SplitHostPort("[::1]:8350", host, port));
    EXPECT_EQ(host, "[::1]");
    EXPECT_EQ(port, 8350);
    for (const char* bad : {"127.0.0.1", "::1:80", ":80", "127.0.0.1:", "h:65536", "h:8x"}) {
        EXPECT_FALSE(SplitHostPort(bad, host, port)) << bad;
    }
}

std::string CallLine(int second, int us = 1) {
    return R"({"event":"call","operation":"getTests","time_ms":)" + std::to_string(1000 * second) +
           R"(,"duration_us":)" + std::to_string(us) + R"(,"outcome":"answered"})";
}

TEST(WebLive, ReadersThatFallBehindAreToldWhatTheyMissed) {
    LiveCalls live({});
    std::uint64_t skipped = 0;
    const auto none = std::chrono::milliseconds(0);
    EXPECT_TRUE(live.Since(0, 10, none, skipped).empty());
    for (int n = 1; n <= 5; ++n) {
        live.Add(CallLine(n));
    }
    live.Add("not JSON");  // a line that is no event is not kept
    auto events = live.Since(0, 10, none, skipped);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(events.back().first, 5u);
    // A reader more than `max` behind takes the newest and hears of the rest.
    events = live.Since(1, 2, none, skipped);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.front().first, 4u);
    EXPECT_EQ(skipped, 2u);
    // Past the ring's bound the oldest go, and a reader before them hears so.
    for (std::size_t n = 0; n < kLiveRing; ++n) {
        live.Add(CallLine(6));
    }
    events = live.Since(2, kLiveRing, none, skipped);
    EXPECT_EQ(events.size(), kLiveRing);
    EXPECT_EQ(events.front().first, 6u);
    EXPECT_EQ(skipped, 3u);  // 3, 4 and 5
    // A number the ring never gave starts from the oldest kept.
    EXPECT_EQ(live.Since(1000000, 1, none, skipped).size(), 1u);
}

TEST(WebLive, CountsEachCallInItsSecond) {
    LiveCalls live({});
    for (int n = 1; n <= 20; ++n) {
        live.Add(CallLine(n <= 10 ? 7 : 8, n % 2 == 0 ? 2 : 3));
    }
    const auto figures = live.Figures();
    const auto& op = figures.at("operations").at("getTests");
    EXPECT_EQ(op.at("count"), 20);
    const auto& seconds = op.at("seconds");
    ASSERT_EQ(seconds.size(), 2u);
    EXPECT_EQ(seconds[0].at("second"), 7);
    EXPECT_EQ(seconds[0].at("calls"), 10);
    EXPECT_EQ(seconds[0].at("p50_us"), 2);  // closed when second 8 began
    EXPECT_EQ(seconds[1].at("p99_us"), 3);  // still open
}

// However many pages poll at once, the server's statistics are asked once
// while an answer is fresh, and again once it is not.
TEST(WebStats, AFreshAnswerIsSharedAndAnOldOneAskedAgain) {
    std::atomic<int> asked{0};
    const auto ask = [&asked] { return sdb::Json{{"asked", ++asked}}; };
    StatsPoll fresh(ask, std::chrono::hours(1));
    std::vector<std::thread> pages;
    for (int page = 0; page < 8; ++page) {
        pages.emplace_back([&fresh] {
            for (int poll = 0; poll < 10; ++poll) {
                EXPECT_EQ(fresh.Get().at("asked"), 1);
            }
        });
    }
    for (std::thread& page : pages) {
        page.join();
    }
    EXPECT_EQ(asked, 1);
    StatsPoll stale(ask, std::chrono::seconds(0));
    EXPECT_EQ(stale.Get().at("asked"), 2);
    EXPECT_EQ(stale.Get().at("asked"), 3);
}

}  // namespace
}  // namespace specdbi_cli::web
