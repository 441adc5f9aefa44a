// The watch protocol's messages: each kind read back as written, their bytes
// as watchers and servers of earlier builds speak them, and what a decoder
// refuses (anything cut short, a count past the bytes there).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipc2/little_endian.h"
#include "watch_protocol.h"

namespace {

using namespace trevik::proglibs::ipc2;
using namespace trevik::proglibs::ipc2::detail::watch_protocol;
using Bytes = std::vector<std::uint8_t>;

// Builds sample messages of the watch protocol, encodes them, and checks what the decoders make of
// the bytes when they are whole, lengthened, cut or forged. The sample makers feed a table that
// pairs a message's bytes with a function that decodes other bytes and compares the result with
// the sample; the general tests loop over that table. The stats reply has tests of its own because
// it grew by appending: connections, then the other watchers, then the operations' latency
// buckets. Those tests rest on one layout rule, that a reply ending before an appended list is a
// complete older reply, while one ending inside such a list is refused. The last test pins literal
// bytes, so a change of layout shows even when encoder and decoder change together.
WatchEvent Call() {
    WatchEvent e;
    e.kind = WatchEvent::Kind::kCall;
    e.timeUs = -5;
    e.connection = 7;
    e.peer = "uid 1000";
    e.program = "prog";
    e.client = "me";
    e.objectId = 3;
    e.methodId = 70;
    e.request = {1, 2, 3};
    e.reply = {4};
    e.durationUs = 99;
    e.outcome = WatchEvent::Outcome::kConnectionLost;
    return e;
}

// Leaves the fields other than kind and count at their defaults, so the pair of Call() and this
// one puts a filled event and a nearly empty one in the same message.
WatchEvent Missed() {
    WatchEvent e;
    e.kind = WatchEvent::Kind::kMissed;
    e.missed = 12;
    return e;
}

// Compares program and client just when named is true: the unnamed form does not carry them, so a
// decoded event cannot match the sample there.
bool Same(const WatchEvent& a, const WatchEvent& b, bool named) {
    return a.kind == b.kind && a.timeUs == b.timeUs && a.connection == b.connection &&
           a.peer == b.peer && a.objectId == b.objectId && a.methodId == b.methodId &&
           a.request == b.request && a.reply == b.reply && a.durationUs == b.durationUs &&
           a.outcome == b.outcome && a.missed == b.missed &&
           (!named || (a.program == b.program && a.client == b.client));
}

// Gives the two module names different lengths, and the numbers values that differ from one
// another, so that fields swapped or read at a wrong offset do not compare equal by chance.
WatchServerInfo Info() {
    WatchServerInfo info;
    info.pid = 42;
    info.uid = 1000;
    info.checksum = "CAFE";
    info.moduleNames = {"a", "bc"};
    info.tlsAddress = "tls://127.0.0.1:1";
    info.startedUs = 123456789;
    info.connectionsNow = 2;
    info.watchers = 1;
    info.version = "demo 1.0";
    return info;
}

// Has no watchers and no latency buckets, so its named encoding ends with the connections, as an
// older server's reply does. Tests that cut or extend a reply depend on this; filling either list
// here would change what they check.
WatchStats Stats() {
    WatchStats stats;
    stats.startedUs = 11;
    stats.connectionsNow = 1;
    stats.connectionsTotal = 5;
    stats.operations = {{2, 10, 1, 100, 200, 3, 4, 5, {}}, {300, 1, 0, 9, 0, 7, 7, 7, {}}};
    WatchConnectionStats c;
    c.id = 4;
    c.peer = "uid 0";
    c.program = "p";
    c.client = "c";
    c.sinceUs = 8;
    c.calls = 6;
    c.inFlight = 1;
    stats.connections = {c};
    return stats;
}

// Stats() as a server that tells the other watchers answers a named request.
WatchStats StatsWithWatchers() {
    // Attaches two watchers that differ just in their id, 7 and 8, so a decoder that returned the
    // same entry twice would be noticed. The client is left unset and SameStats does not compare
    // it for watchers.
    WatchStats stats = Stats();
    WatchConnectionStats w;
    w.id = 7;
    w.peer = "uid 1000 pid 42";
    w.program = "specdbi";
    w.sinceUs = 9;
    stats.watchers = {w, w};
    stats.watchers[1].id = 8;
    return stats;
}

// StatsWithWatchers() as a server that tells the operations' buckets
// answers a named request.
WatchStats StatsWithLatency() {
    // Fills the first operation's buckets and leaves the second's empty, so one reply covers both
    // kinds of list. The calls add up to that operation's count: 4 + 5 + 1 = 10. The last entry
    // uses the highest valid bucket index.
    WatchStats stats = StatsWithWatchers();
    stats.operations[0].latency = {{3, 4}, {40, 5}, {kLatencyBuckets - 1, 1}};
    return stats;
}

bool SameStats(const WatchStats& a, const WatchStats& b, bool named) {
    // The list sizes are compared along with the plain fields, because the loops below index b by
    // a's sizes.
    if (a.startedUs != b.startedUs || a.connectionsNow != b.connectionsNow ||
        a.connectionsTotal != b.connectionsTotal || a.operations.size() != b.operations.size() ||
        a.connections.size() != b.connections.size() || a.watchers.size() != b.watchers.size()) {
        return false;
    }
    // Watchers are compared whatever named says. In unnamed comparisons both sides must therefore
    // have none, which holds for Stats().
    for (std::size_t i = 0; i < a.watchers.size(); ++i) {
        const auto& x = a.watchers[i];
        const auto& y = b.watchers[i];
        if (x.id != y.id || x.peer != y.peer || x.program != y.program || x.sinceUs != y.sinceUs) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.operations.size(); ++i) {
        const auto& x = a.operations[i];
        const auto& y = b.operations[i];
        if (x.methodId != y.methodId || x.count != y.count || x.failures != y.failures ||
            x.bytesIn != y.bytesIn || x.bytesOut != y.bytesOut || x.p50Us != y.p50Us ||
            x.p99Us != y.p99Us || x.maxUs != y.maxUs || x.latency != y.latency) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.connections.size(); ++i) {
        const auto& x = a.connections[i];
        const auto& y = b.connections[i];
        // Here named matters, as in Same(): the unnamed form has no program or client for a
        // connection.
        if (x.id != y.id || x.peer != y.peer || x.sinceUs != y.sinceUs || x.calls != y.calls ||
            x.inFlight != y.inFlight ||
            (named && (x.program != y.program || x.client != y.client))) {
            return false;
        }
    }
    return true;
}

// One message kind: its bytes, and whether a decoding of some bytes is the
// message written (empty when they are none).
struct Message {
    std::string what;
    Bytes bytes;
    // Has three outcomes: empty when the decoder refuses the bytes, false when it accepts them but
    // reads something else, true when it reads the sample. The tests can thus tell a refusal from
    // a misreading.
    std::function<std::optional<bool>(const Bytes&)> decodesTo;
};

// Yields ten messages: five requests, one info, and events and stats in both the unnamed and the
// named form. The decoding functions capture what they need by value, since they are called after
// the loops' variables are gone.
std::vector<Message> Messages() {
    std::vector<Message> all;
    for (const Request& request :
         {Request{Request::Kind::kInfo}, Request{Request::Kind::kEvents, false, 250},
          Request{Request::Kind::kEvents, true, 1000}, Request{Request::Kind::kStats, false},
          Request{Request::Kind::kStats, true}}) {
        all.push_back({"request " + std::to_string(static_cast<int>(request.kind)) +
                           (request.named ? " named" : ""),
                       Encode(request), [request](const Bytes& bytes) -> std::optional<bool> {
                           const auto read = DecodeRequest(bytes);
                           // The result is wrapped in an optional by hand because a plain bool and
                           // std::nullopt have no common type for the conditional.
                           return read ? std::optional<bool>(*read == request) : std::nullopt;
                       }});
    }
    all.push_back({"info", EncodeInfo(Info()), [](const Bytes& bytes) -> std::optional<bool> {
                       const auto read = DecodeInfo(bytes);
                       if (!read) {
                           return std::nullopt;
                       }
                       const WatchServerInfo want = Info();
                       return read->pid == want.pid && read->uid == want.uid &&
                              read->checksum == want.checksum &&
                              read->moduleNames == want.moduleNames &&
                              read->tlsAddress == want.tlsAddress &&
                              read->startedUs == want.startedUs &&
                              read->connectionsNow == want.connectionsNow &&
                              read->watchers == want.watchers && read->version == want.version;
                   }});
    for (const bool named : {false, true}) {
        const std::vector<WatchEvent> events = {Call(), Missed()};
        all.push_back({std::string("events") + (named ? " named" : ""), EncodeEvents(events, named),
                       [events, named](const Bytes& bytes) -> std::optional<bool> {
                           // The decoder is told which form to expect: an events message starts
                           // straight with its count and has no mark of the form.
                           const auto read = DecodeEvents(bytes, named);
                           if (!read) {
                               return std::nullopt;
                           }
                           return read->size() == 2 && Same((*read)[0], events[0], named) &&
                                  Same((*read)[1], events[1], named);
                       }});
        // Uses Stats() and not the samples with watchers or buckets. Those have shorter prefixes
        // that are complete older replies, so AMessageCutShortAnywhereIsNone would not hold for
        // them.
        all.push_back({std::string("stats") + (named ? " named" : ""), EncodeStats(Stats(), named),
                       [named](const Bytes& bytes) -> std::optional<bool> {
                           const auto read = DecodeStats(bytes, named);
                           if (!read) {
                               return std::nullopt;
                           }
                           return SameStats(*read, Stats(), named);
                       }});
    }
    return all;
}

TEST(WatchProtocol, EveryMessageKindReadsBackAsWritten) {
    for (const Message& message : Messages()) {
        SCOPED_TRACE(message.what);
        EXPECT_EQ(message.decodesTo(message.bytes), std::optional<bool>(true));
    }
}

// What a later protocol adds at the end is passed over.
TEST(WatchProtocol, BytesAfterAMessageArePassedOver) {
    for (const Message& message : Messages()) {
        SCOPED_TRACE(message.what);
        Bytes longer = message.bytes;
        // Three bytes are also fewer than the four of a watcher count, so after the named stats
        // message they are a leftover tail. A fourth 9 would complete a count and be read as the
        // start of the watcher list.
        longer.insert(longer.end(), {9, 9, 9});
        EXPECT_EQ(message.decodesTo(longer), std::optional<bool>(true));
    }
}

// The other watchers follow a named stats reply's connections: an older
// server's reply ends before them and reads as none attached; a reply cut
// inside their list is none; what a later protocol adds after it is passed
// over.
TEST(WatchProtocol, AStatsReplyTellsTheOtherWatchersAfterItsConnections) {
    const Bytes older = EncodeStats(Stats(), true);
    const Bytes bytes = EncodeStats(StatsWithWatchers(), true);
    // Guards the next step as well: std::equal takes no end for its second range, so bytes must be
    // at least as long as older.
    ASSERT_GT(bytes.size(), older.size() + 4);
    EXPECT_TRUE(std::equal(older.begin(), older.end(), bytes.begin()));
    const auto read = DecodeStats(bytes, true);
    ASSERT_TRUE(read);
    EXPECT_TRUE(SameStats(*read, StatsWithWatchers(), true));
    const auto fromOlder = DecodeStats(older, true);
    ASSERT_TRUE(fromOlder);
    EXPECT_TRUE(fromOlder->watchers.empty());
    // Starts once the four-byte watcher count is whole. With fewer bytes than that, the tail is
    // taken for unknown later data and passed over, so a refusal cannot be expected there.
    for (std::size_t size = older.size() + 4; size < bytes.size(); ++size) {
        SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
        EXPECT_FALSE(
            DecodeStats(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(size)), true));
    }
    Bytes longer = bytes;
    // The first four of these bytes stand where the buckets' operation count would be. They read
    // as 0x09090909, which is not the two operations of the reply, so they are not taken for
    // buckets.
    longer.insert(longer.end(), {9, 9, 9, 9, 9});
    const auto withMore = DecodeStats(longer, true);
    ASSERT_TRUE(withMore);
    EXPECT_TRUE(SameStats(*withMore, StatsWithWatchers(), true));
    // The first form has no names, and no watchers.
    EXPECT_EQ(EncodeStats(StatsWithWatchers(), false), EncodeStats(Stats(), false));
}

// The operations' buckets follow the other watchers: a server that tells
// the watchers but not the buckets ends before them and reads as none; one
// that has no watchers to tell writes their count (none) before the
// buckets, so that a reader that knows only the watchers reads none and
// passes over the buckets. A reply cut inside them is none.
TEST(WatchProtocol, AStatsReplyTellsEachOperationsBucketsAfterTheWatchers) {
    struct Case {
        const char* what;
        WatchStats stats;
    };
    // With the watchers cleared, the encoder has to write a zero watcher count to keep the buckets
    // in their place after the watchers.
    WatchStats alone = StatsWithLatency();
    alone.watchers.clear();
    for (const Case& c : {Case{"with watchers", StatsWithLatency()}, Case{"alone", alone}}) {
        SCOPED_TRACE(c.what);
        WatchStats without = c.stats;
        // Clearing the buckets gives what an earlier server would send for the same state, and
        // what a decoder should read from such a reply.
        for (auto& op : without.operations) {
            op.latency.clear();
        }
        const Bytes older = EncodeStats(without, true);
        const Bytes bytes = EncodeStats(c.stats, true);
        // Up to the buckets, the bytes of a reply that tells the watchers.
        Bytes untilBuckets = older;
        // Without watchers and buckets the encoder writes no watcher count at all, so older ends
        // at the connections and the four zero bytes must be added to reach the point where the
        // buckets start.
        if (c.stats.watchers.empty()) {
            untilBuckets.insert(untilBuckets.end(), {0, 0, 0, 0});
        }
        ASSERT_GT(bytes.size(), untilBuckets.size() + 4);
        EXPECT_TRUE(std::equal(untilBuckets.begin(), untilBuckets.end(), bytes.begin()));

        const auto read = DecodeStats(bytes, true);
        ASSERT_TRUE(read);
        EXPECT_TRUE(SameStats(*read, c.stats, true));
        // For the case with watchers the two are the same bytes. For the case alone they differ by
        // the zero count, and both must read as no watchers and no buckets.
        for (const Bytes& earlier : {older, untilBuckets}) {
            const auto fromOlder = DecodeStats(earlier, true);
            ASSERT_TRUE(fromOlder);
            EXPECT_TRUE(SameStats(*fromOlder, without, true));
        }
        // Again starts four bytes in: until the operation count is whole, the tail is not
        // recognised as buckets. From there on a missing byte makes the whole reply refused.
        for (std::size_t size = untilBuckets.size() + 4; size < bytes.size(); ++size) {
            SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
            EXPECT_FALSE(
                DecodeStats(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(size)), true));
        }
        Bytes longer = bytes;
        longer.insert(longer.end(), {9, 9, 9, 9, 9});
        const auto withMore = DecodeStats(longer, true);
        ASSERT_TRUE(withMore);
        EXPECT_TRUE(SameStats(*withMore, c.stats, true));
        // The first form tells no buckets.
        EXPECT_EQ(EncodeStats(c.stats, false), EncodeStats(without, false));
    }
}

// A peer's bucket counts are bounded by the buckets there are, whatever
// bytes follow; its buckets are ones there are, each once, in order. What
// does not begin with the count of the operations is not their buckets.
TEST(WatchProtocol, BucketsThatCannotBeAreNone) {
    // The member types set the widths on the wire, since Int() is called with them below: two
    // bytes of index and eight of calls, ten for a bucket.
    struct Bucket {
        std::uint16_t index;
        std::uint64_t calls;
    };
    struct Case {
        const char* what;
        std::uint32_t operations;
        std::uint32_t claimed;  // the first operation's bucket count
        std::vector<Bucket> buckets;
        // kBuckets means the lists are read, kNoBuckets that the reply is read but the section is
        // passed over as unknown data, kNone that the whole reply is refused.
        enum { kBuckets, kNoBuckets, kNone } read;
    };
    std::vector<Bucket> every;
    // Runs one past the last valid index on purpose. The case claiming kLatencyBuckets + 1 then
    // has that many entries behind it, so its refusal cannot come from running out of bytes.
    for (std::size_t b = 0; b <= kLatencyBuckets; ++b) {
        every.push_back({static_cast<std::uint16_t>(b), 1});
    }
    const std::vector<Case> cases = {
        {"as a server writes them", 2, 2, {{3, 1}, {319, 2}}, Case::kBuckets},
        {"more buckets than there are", 2, kLatencyBuckets + 1, every, Case::kNone},
        {"a count of every bucket", 2, 0xffffffff, every, Case::kNone},
        {"a bucket that is none", 2, 1, {{kLatencyBuckets, 1}}, Case::kNone},
        {"a bucket twice", 2, 2, {{5, 1}, {5, 1}}, Case::kNone},
        {"buckets out of order", 2, 2, {{6, 1}, {5, 1}}, Case::kNone},
        {"fewer lists than operations", 1, 1, {{5, 1}}, Case::kNoBuckets},
        {"more lists than operations", 3, 1, {{5, 1}}, Case::kNoBuckets},
        {"lists for every count", 0xffffffff, 1, {{5, 1}}, Case::kNoBuckets},
    };
    const WatchStats stats = StatsWithWatchers();
    // The cases give their operation counts relative to two: 2 matches the reply, while 1, 3 and
    // 0xffffffff do not.
    ASSERT_EQ(stats.operations.size(), 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trevik::proglibs::ipc2::wire::Writer out;
        // Writes the section by hand, because the encoder is not asked to produce such lists. The
        // first case comes to 32 bytes: 4 for the operations, 4 for the first list's count, 2 × 10
        // for its buckets and 4 for the second list's zero count.
        out.Int(c.operations);
        out.Int(c.claimed);
        for (const Bucket& b : c.buckets) {
            out.Int(b.index);
            out.Int(b.calls);
        }
        // The other operations' lists: none in each.
        for (std::uint32_t op = 1; op < std::min<std::uint32_t>(c.operations, 3); ++op) {
            out.Int(std::uint32_t{0});
        }
        // The sample has watchers, so the encoding ends exactly where the buckets begin and the
        // section can be appended without a zero watcher count.
        Bytes bytes = EncodeStats(stats, true);
        const Bytes section = out.Take();
        bytes.insert(bytes.end(), section.begin(), section.end());
        const auto read = DecodeStats(bytes, true);
        // Must be an ASSERT, since the checks below dereference read when a reply was expected.
        ASSERT_EQ(read.has_value(), c.read != Case::kNone);
        if (c.read == Case::kBuckets) {
            ASSERT_EQ(read->operations[0].latency.size(), c.buckets.size());
            EXPECT_EQ(read->operations[0].latency[1].bucket, 319);
            EXPECT_EQ(read->operations[0].latency[1].calls, 2u);
        } else if (read) {
            EXPECT_TRUE(read->operations[0].latency.empty());
        }
        if (read) {
            EXPECT_TRUE(read->operations[1].latency.empty());
        }
    }
}

// Tries each shorter length from zero up to one byte less than the whole. This holds because no
// sample message contains an appended list that may be left out.
TEST(WatchProtocol, AMessageCutShortAnywhereIsNone) {
    for (const Message& message : Messages()) {
        for (std::size_t size = 0; size < message.bytes.size(); ++size) {
            SCOPED_TRACE(message.what + " cut to " + std::to_string(size) + " bytes");
            EXPECT_EQ(message.decodesTo(Bytes(message.bytes.begin(),
                                              message.bytes.begin() + static_cast<long>(size))),
                      std::nullopt);
        }
    }
}

struct Oversized {
    const char* what;
    Bytes bytes;
    std::function<bool(const Bytes&)> decodes;
};

// Counts and lengths from a peer are bounded by the bytes there: nothing is
// reserved for what a count claims.
TEST(WatchProtocol, ACountOrLengthPastTheBytesIsNone) {
    // As a four-byte count or length this is 4294967295, far beyond the few bytes each case
    // supplies.
    const Bytes all = {0xff, 0xff, 0xff, 0xff};
    const auto events = [](const Bytes& b) { return DecodeEvents(b, true).has_value(); };
    const auto stats = [](const Bytes& b) { return DecodeStats(b, false).has_value(); };
    const auto info = [](const Bytes& b) { return DecodeInfo(b).has_value(); };
    // Zeros for the fixed fields in front of the first count or length: 24 bytes before the
    // operation count of a stats reply, 8 before the checksum's length in an info reply.
    Bytes statsHead(24, 0);
    Bytes infoHead(8, 0);
    const std::vector<Oversized> cases = {
        {"events claimed", all, events},
        {"one event of a peer text past the end",
         {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0},
         events},
        {"operations claimed",
         [&] {
             Bytes b = statsHead;
             b.insert(b.end(), all.begin(), all.end());
             return b;
         }(),
         stats},
        {"modules claimed",
         [&] {
             Bytes b = infoHead;
             // A zero length makes the checksum empty, so the 0xff bytes that follow land on the
             // module count. The next case omits these zeros, and the same bytes become the
             // checksum's length.
             b.insert(b.end(), {0, 0, 0, 0});
             b.insert(b.end(), all.begin(), all.end());
             return b;
         }(),
         info},
        {"a checksum past the end",
         [&] {
             Bytes b = infoHead;
             b.insert(b.end(), all.begin(), all.end());
             return b;
         }(),
         info},
    };
    for (const Oversized& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.decodes(c.bytes));
    }
}

// The bytes watchers and servers of earlier builds send.
TEST(WatchProtocol, RequestsAndEventsAreTheBytesOfEarlierBuilds) {
    EXPECT_EQ(Encode(Request{Request::Kind::kInfo}), (Bytes{1}));
    // The number after the kind is four bytes, lowest first: 0x0102 becomes 2, 1, 0, 0. Asking for
    // names has no flag of its own but changes the first byte, from 2 to 4 for events and from 3
    // to 5 for stats.
    EXPECT_EQ(Encode(Request{Request::Kind::kEvents, false, 0x0102}), (Bytes{2, 2, 1, 0, 0}));
    EXPECT_EQ(Encode(Request{Request::Kind::kEvents, true, 5}), (Bytes{4, 5, 0, 0, 0}));
    EXPECT_EQ(Encode(Request{Request::Kind::kStats, false}), (Bytes{3}));
    EXPECT_EQ(Encode(Request{Request::Kind::kStats, true}), (Bytes{5}));
    // 6 is the first value after the known request bytes, so an unknown kind is refused and not
    // read as some default.
    EXPECT_EQ(DecodeRequest(Bytes{6}), std::nullopt);
    EXPECT_EQ(DecodeRequest(Bytes{}), std::nullopt);

    WatchEvent opened;
    opened.kind = WatchEvent::Kind::kOpened;
    opened.timeUs = 1;
    opened.connection = 2;
    opened.peer = "p";
    // Shows a negative id as four 0xff bytes, and 258, which is 0x0102, as 2, 1, 0, 0; a swapped
    // byte order would show in the latter.
    opened.objectId = -1;
    opened.methodId = 258;
    // The unnamed form: nothing stands between the peer and the object id for program and client.
    // Texts and byte lists carry a four-byte length in front, so with a one-letter peer the
    // message is 55 bytes.
    const Bytes said = {
        1,    0,    0,    0,                   // one event
        2,                                     // opened
        1,    0,    0,    0,    0,   0, 0, 0,  // time
        2,    0,    0,    0,    0,   0, 0, 0,  // connection
        1,    0,    0,    0,    'p',           // peer
        0xff, 0xff, 0xff, 0xff,                // object id
        2,    1,    0,    0,                   // method id
        0,    0,    0,    0,    0,   0, 0, 0,  // no request, no reply
        0,    0,    0,    0,                   // duration
        0,                                     // answered
        0,    0,    0,    0,    0,   0, 0, 0,  // missed
    };
    EXPECT_EQ(EncodeEvents({opened}, false), said);
}

}  // namespace
