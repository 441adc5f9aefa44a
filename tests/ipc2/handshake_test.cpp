// The handshake messages: this side's bytes as frame.h gives them, and what a
// decoder takes from a peer (a later transport version included) or refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "handshake.h"

namespace {

using namespace trevik::proglibs::ipc2::detail;
using Bytes = std::vector<std::uint8_t>;

Bytes Magic(std::uint32_t version) {
    return {'i',
            'p',
            'c',
            '2',
            static_cast<std::uint8_t>(version),
            static_cast<std::uint8_t>(version >> 8),
            0,
            0};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(Handshake, HelloAndWelcomeAreTheBytesOfTheFrameLayout) {
    const Bytes hello = Encode(Hello{1, "ab", "", {"m"}});
    EXPECT_EQ(
        hello,
        Concat({Magic(1), {2, 0, 0, 0, 'a', 'b'}, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0, 'm'}}));
    const Bytes welcome = Encode(Welcome{1, "", {"x", "yz"}});
    EXPECT_EQ(
        welcome,
        Concat({Magic(1), {0, 0, 0, 0}, {2, 0, 0, 0}, {1, 0, 0, 0, 'x'}, {2, 0, 0, 0, 'y', 'z'}}));
    const auto decoded = DecodeHello(hello);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->version, 1u);
    EXPECT_EQ(decoded->checksum, "ab");
    EXPECT_EQ(decoded->modules, std::vector<std::string>{"m"});
    EXPECT_EQ(DecodeRefusal(EncodeRefusal("no")).value_or(""), "no");
}

// At version 1 a watcher's role travels as the text of its hello, the bytes
// watchers of earlier builds send (and send to servers of them); a later
// version's hello carries it as its own field.
TEST(Handshake, AWatchersHelloSaysItsRoleInPlaceOfAText) {
    Hello watcher{1, "ab", "", {}};
    watcher.role = HelloRole::kWatcher;
    const Bytes hello = Encode(watcher);
    const std::string text(kWatcherText);
    Bytes said = Concat({Magic(1), {2, 0, 0, 0, 'a', 'b'}, {13, 0, 0, 0}});
    said.insert(said.end(), text.begin(), text.end());
    said.insert(said.end(), {0, 0, 0, 0});
    EXPECT_EQ(hello, said);
    for (const Bytes& payload :
         {hello, Concat({Magic(4), Bytes(hello.begin() + 8, hello.end()), {1}, {0}})}) {
        const auto decoded = DecodeHello(payload);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->role, HelloRole::kWatcher);
        EXPECT_EQ(decoded->text, "");
    }
    const auto client = DecodeHello(Encode(Hello{1, "", "\x01ipc2", {}}));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->role, HelloRole::kClient);
    EXPECT_EQ(client->text, "\x01ipc2");
}

// From version 2 on the role is a byte after the module names, and the text
// is the client's own: the first version's watcher text is a text there.
TEST(Handshake, AHelloOfVersionTwoCarriesTheRoleAsAField) {
    Hello watcher{2, "ab", "", {"m"}};
    watcher.role = HelloRole::kWatcher;
    EXPECT_EQ(Encode(watcher), Concat({Magic(2),
                                       {2, 0, 0, 0, 'a', 'b'},
                                       {0, 0, 0, 0},
                                       {1, 0, 0, 0},
                                       {1, 0, 0, 0, 'm'},
                                       {1}}));
    const auto decoded = DecodeHello(Encode(watcher));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->role, HelloRole::kWatcher);
    EXPECT_EQ(decoded->modules, std::vector<std::string>{"m"});
    const auto client = DecodeHello(Encode(Hello{2, "", std::string(kWatcherText), {}}));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->role, HelloRole::kClient);
    EXPECT_EQ(client->text, kWatcherText);
    // What this side says by default.
    EXPECT_EQ(Hello{}.version, 3u);
}

struct Said {
    const char* what;
    Bytes payload;
    bool understood;
};

class HelloFromAPeer : public testing::TestWithParam<Said> {};

TEST_P(HelloFromAPeer, IsUnderstoodOrRefused) {
    EXPECT_EQ(DecodeHello(GetParam().payload).has_value(), GetParam().understood);
}

const Bytes kRest = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // no checksum, text or modules
const Bytes kClient = {0};
const Bytes kWatcher = {1};
const Bytes kNoSharedMemory = {0};
const Bytes kSharedMemory = {1};

INSTANTIATE_TEST_SUITE_P(
    Cases, HelloFromAPeer,
    testing::Values(
        Said{"the first version", Concat({Magic(1), kRest}), true},
        Said{"this version", Concat({Magic(2), kRest, kClient}), true},
        Said{"this version from a watcher", Concat({Magic(2), kRest, kWatcher}), true},
        // A later version speaks this one as far as it goes; what
        // it adds at the end is passed over.
        Said{"a later version", Concat({Magic(4), kRest, kClient, kNoSharedMemory}), true},
        Said{"a later version with more",
             Concat({Magic(7), kRest, kClient, kNoSharedMemory, {9, 9}}), true},
        Said{"more at the first version", Concat({Magic(1), kRest, {9}}), false},
        Said{"more at this version", Concat({Magic(2), kRest, kClient, {9}}), false},
        Said{"no role at this version", Concat({Magic(2), kRest}), false},
        Said{"an unknown role", Concat({Magic(2), kRest, {2}}), false},
        Said{"a client asking for shared memory", Concat({Magic(3), kRest, kClient, kSharedMemory}),
             true},
        Said{"a client not asking for it", Concat({Magic(3), kRest, kClient, kNoSharedMemory}),
             true},
        Said{"no word on shared memory at its version", Concat({Magic(3), kRest, kClient}), false},
        Said{"another word on shared memory", Concat({Magic(3), kRest, kClient, {2}}), false},
        Said{"version 0", Concat({Magic(0), kRest}), false},
        Said{"another magic", Concat({{'i', 'p', 'c', '3', 1, 0, 0, 0}, kRest}), false},
        Said{"a text past the end", Concat({Magic(1), {9, 0, 0, 0, 'a'}}), false},
        Said{"too many modules", Concat({Magic(1), {0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0}}), false},
        Said{"nothing", {}, false}),
    [](const testing::TestParamInfo<Said>& info) {
        std::string name = info.param.what;
        for (char& c : name) {
            c = c == ' ' ? '_' : c;
        }
        return name;
    });

}  // namespace

// A client asks for shared memory from version 3 on; the server's kReady says
// whether it agreed and the rings' sizes, and is empty otherwise, as before.
TEST(Handshake, SharedMemoryIsAskedInTheHelloAndAgreedInReady) {
    Hello asking{3, "", "c", {}};
    asking.sharedMemory = true;
    const Bytes hello = Encode(asking);
    EXPECT_EQ(hello.back(), 1);
    const auto decoded = DecodeHello(hello);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->sharedMemory);
    // An earlier version's hello cannot ask.
    Hello earlier = asking;
    earlier.version = 2;
    EXPECT_EQ(Encode(earlier).size() + 1, hello.size());
    EXPECT_FALSE(DecodeHello(Encode(earlier))->sharedMemory);

    EXPECT_TRUE(Encode(Ready{}).empty());
    const Bytes ready = Encode(Ready{true, 4096, 8192});
    EXPECT_EQ(ready, (Bytes{1, 0, 16, 0, 0, 0, 32, 0, 0}));
    const auto agreed = DecodeReady(ready, 3);
    ASSERT_TRUE(agreed);
    EXPECT_TRUE(agreed->sharedMemory);
    EXPECT_EQ(agreed->requestRing, 4096u);
    EXPECT_EQ(agreed->replyRing, 8192u);
    ASSERT_TRUE(DecodeReady({}, 2));
    EXPECT_FALSE(DecodeReady({}, 3)->sharedMemory);
    // Not at an earlier version, and nothing else than that form.
    EXPECT_FALSE(DecodeReady(ready, 2));
    EXPECT_FALSE(DecodeReady(Bytes{2, 0, 16, 0, 0, 0, 32, 0, 0}, 3));
    EXPECT_FALSE(DecodeReady(Bytes{1, 0, 16, 0, 0, 0, 32, 0}, 3));
    EXPECT_FALSE(DecodeReady(Concat({ready, {0}}), 3));
}
