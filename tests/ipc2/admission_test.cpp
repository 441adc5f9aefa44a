// The admission rules every listener applies: who may connect, the
// connection limit, each uid's share, the bounds of handshakes under way
// and the byte budgets, over one admission state per published name.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admission.h"

namespace {

using trevik::proglibs::ipc2::TransportOptions;
using trevik::proglibs::ipc2::detail::Admission;
using trevik::proglibs::ipc2::detail::LocalPeer;
using trevik::proglibs::ipc2::detail::PendingHandshakes;
using trevik::proglibs::ipc2::detail::Refusal;

// Passed as the server's own uid to each AdmitLocal call here. Peers with this uid are admitted
// without being listed and take no share, so the other peers use different numbers such as 0, 1001
// or 1003.
constexpr std::uint32_t kServerUid = 1000;

// One row of the admission table. The peer is written as {uid, group}: {1001, 77} passes when
// allowedGroup is 77, and {1001, 78} does not.
struct LocalCase {
    const char* name;
    TransportOptions options;
    LocalPeer peer;
    std::size_t established;    // connections through the handshake already
    std::size_t sameUidBefore;  // admitted of the peer's uid already, still open
    Refusal expected;
};

// Starts from default options, so a row states just what it changes. The parameter is a plain
// function pointer, so a lambda passed here cannot capture anything.
TransportOptions With(void (*change)(TransportOptions&)) {
    TransportOptions options;
    change(options);
    return options;
}

class LocalAdmission : public testing::TestWithParam<LocalCase> {};

// Builds up the earlier connections first, then makes one AdmitLocal call with the row's own
// options and checks every part of its decision. The two kinds of earlier connection are separate
// counts: Establish raises the established total, while an admitted peer of another uid holds a
// place in its uid's share.
TEST_P(LocalAdmission, FollowsTheRules) {
    const LocalCase& c = GetParam();
    const auto admission = std::make_shared<Admission>();
    for (std::size_t i = 0; i < c.established; ++i) {
        std::size_t open = 0;
        // Default options are used so that the row's own small limit cannot refuse the setup. A
        // row such as a_limit_of_0_is_1 needs one connection in place before its limit is applied.
        ASSERT_TRUE(admission->Establish(TransportOptions{}, open));
    }
    // Keeps the earlier shares alive until the decision under test. A place is given back when its
    // share is released, so without this vector a_uid_with_its_share would find no places taken
    // and be admitted.
    std::vector<std::shared_ptr<trevik::proglibs::ipc2::detail::UidShare>> before;
    // Earlier ones within roomier limits, with the same rules of who may connect.
    TransportOptions roomier = c.options;
    roomier.maxConnectionsPerUid = 100;
    roomier.maxConnections = 100;
    for (std::size_t i = 0; i < c.sameUidBefore; ++i) {
        Admission::Decision earlier = admission->AdmitLocal(roomier, c.peer, kServerUid);
        ASSERT_EQ(earlier.refusal, Refusal::kNone);
        before.push_back(earlier.share);
    }
    const Admission::Decision decision = admission->AdmitLocal(c.options, c.peer, kServerUid);
    EXPECT_EQ(decision.refusal, c.expected);
    if (c.expected == Refusal::kTooManyConnections) {
        // The refusal reports how many connections were established when it was made, not the
        // limit: with 3 established and a limit of 3, open is 3.
        EXPECT_EQ(decision.open, c.established);
    }
    if (c.expected == Refusal::kUidShare) {
        // The reported limit is the one really applied, which is at least 1. An option of 0 gives
        // max(1, 0) = 1.
        EXPECT_EQ(decision.limit, std::max<std::size_t>(1, c.options.maxConnectionsPerUid));
    }
    // Only another uid, once admitted, takes a place in its share.
    EXPECT_EQ(decision.share != nullptr, c.expected == Refusal::kNone && c.peer.uid != kServerUid);
}

// The rows also fix the order of the rules: not_allowed_before_too_many breaks both, with 1
// established at a limit of 1, and must get kNotAllowed. Root needs no entry in allowedUids, yet
// unlike the server's own uid it is held to a share. The last argument turns each row's name into
// the test's name, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalAdmission,
    testing::Values(LocalCase{"own_uid", {}, {kServerUid, 5}, 0, 0, Refusal::kNone},
                    LocalCase{"root", {}, {0, 0}, 0, 0, Refusal::kNone},
                    LocalCase{"another_uid", {}, {1001, 1001}, 0, 0, Refusal::kNotAllowed},
                    LocalCase{"an_allowed_uid",
                              With([](TransportOptions& o) {
                                  // The peer's uid stands second, so a check that looked at the
                                  // first entry alone would fail this row.
                                  o.allowedUids = {1002, 1001};
                              }),
                              {1001, 1001},
                              0,
                              0,
                              Refusal::kNone},
                    LocalCase{"the_allowed_group",
                              With([](TransportOptions& o) { o.allowedGroup = 77; }),
                              {1001, 77},
                              0,
                              0,
                              Refusal::kNone},
                    LocalCase{"another_group",
                              With([](TransportOptions& o) { o.allowedGroup = 77; }),
                              {1001, 78},
                              0,
                              0,
                              Refusal::kNotAllowed},
                    LocalCase{"not_allowed_before_too_many",
                              With([](TransportOptions& o) { o.maxConnections = 1; }),
                              {1001, 1001},
                              1,
                              0,
                              Refusal::kNotAllowed},
                    LocalCase{"own_uid_at_the_limit",
                              With([](TransportOptions& o) { o.maxConnections = 3; }),
                              {kServerUid, 5},
                              3,
                              0,
                              Refusal::kTooManyConnections},
                    LocalCase{"a_limit_of_0_is_1",
                              With([](TransportOptions& o) { o.maxConnections = 0; }),
                              {kServerUid, 5},
                              1,
                              0,
                              Refusal::kTooManyConnections},
                    LocalCase{"below_the_limit",
                              With([](TransportOptions& o) { o.maxConnections = 3; }),
                              {kServerUid, 5},
                              2,
                              0,
                              Refusal::kNone},
                    LocalCase{"a_uid_with_its_share",
                              With([](TransportOptions& o) {
                                  // Without this the peer would be refused with kNotAllowed and
                                  // its share would never be reached.
                                  o.allowedUids = {1001};
                                  // Two places are taken already, so the newcomer would be the
                                  // third of 2. The next row differs just in allowing 3, and there
                                  // the same newcomer fits.
                                  o.maxConnectionsPerUid = 2;
                              }),
                              {1001, 1001},
                              0,
                              2,
                              Refusal::kUidShare},
                    LocalCase{"a_uid_within_its_share",
                              With([](TransportOptions& o) {
                                  o.allowedUids = {1001};
                                  o.maxConnectionsPerUid = 3;
                              }),
                              {1001, 1001},
                              0,
                              2,
                              Refusal::kNone},
                    LocalCase{"a_share_of_0_is_1",
                              With([](TransportOptions& o) {
                                  o.allowedUids = {1001};
                                  // Zero counts as 1: the one earlier connection was admitted
                                  // under the roomier limits and fills the share.
                                  o.maxConnectionsPerUid = 0;
                              }),
                              {1001, 1001},
                              0,
                              1,
                              Refusal::kUidShare},
                    LocalCase{"root_has_a_share",
                              With([](TransportOptions& o) { o.maxConnectionsPerUid = 1; }),
                              {0, 0},
                              0,
                              1,
                              Refusal::kUidShare},
                    LocalCase{"own_uid_has_no_share",
                              With([](TransportOptions& o) { o.maxConnectionsPerUid = 1; }),
                              {kServerUid, 5},
                              0,
                              4,
                              Refusal::kNone}),
    [](const testing::TestParamInfo<LocalCase>& info) { return std::string(info.param.name); });

// A place in a uid's share is given back with the connection, and every
// listener of a name counts in the same state: a connection established
// through one transport counts against the limit the other applies.
TEST(Admission, SharesAndConnectionsAreGivenBackAndCountedAcrossListeners) {
    const auto admission = std::make_shared<Admission>();
    TransportOptions options;
    options.allowedUids = {1001};
    options.maxConnectionsPerUid = 1;
    options.maxConnections = 2;
    // Holding this decision holds the uid's single place, so the same peer is refused on the next
    // line.
    Admission::Decision first = admission->AdmitLocal(options, {1001, 1001}, kServerUid);
    ASSERT_EQ(first.refusal, Refusal::kNone);
    EXPECT_EQ(admission->AdmitLocal(options, {1001, 1001}, kServerUid).refusal, Refusal::kUidShare);
    // The group number equals the allowed uid, which must not let uid 1003 in: allowedUids is
    // compared with the uid alone.
    EXPECT_EQ(admission->AdmitLocal(options, {1003, 1001}, kServerUid).refusal,
              Refusal::kNotAllowed);
    // Releases the last reference to the share, which is what gives the place back; no call on the
    // admission is needed.
    first.share.reset();
    // This decision is a temporary, so its place is free again when the statement ends.
    EXPECT_EQ(admission->AdmitLocal(options, {1001, 1001}, kServerUid).refusal, Refusal::kNone);

    std::size_t open = 0;
    // Being admitted does not count as a connection; Establish does that. It sets open to the
    // number established before the call, which is why the second success below reports 1.
    EXPECT_TRUE(admission->Establish(options, open));
    EXPECT_EQ(admission->AdmitRemote(options).refusal, Refusal::kNone);
    EXPECT_TRUE(admission->Establish(options, open));
    EXPECT_EQ(open, 1u);
    const Admission::Decision remote = admission->AdmitRemote(options);
    EXPECT_EQ(remote.refusal, Refusal::kTooManyConnections);
    EXPECT_EQ(remote.open, 2u);
    // The server's own uid is free of the per-uid share but not of the total, which was filled
    // without regard to the transport.
    EXPECT_EQ(admission->AdmitLocal(options, {kServerUid, 5}, kServerUid).refusal,
              Refusal::kTooManyConnections);
    // The limit is checked again here, as others may have been established since a peer was
    // admitted. A refused call adds nothing, so the count stays at 2.
    EXPECT_FALSE(admission->Establish(options, open));
    EXPECT_EQ(open, 2u);
    EXPECT_EQ(admission->Established(), 2u);
    // Takes the count from 2 to 1, below the limit of 2, so a remote peer is admitted again.
    admission->Disestablish();
    EXPECT_EQ(admission->AdmitRemote(options).refusal, Refusal::kNone);

    // A separate name has a state of its own.
    EXPECT_EQ(Admission().AdmitRemote(options).refusal, Refusal::kNone);
}

TEST(Admission, ThreadsBesideTheFirstComeFromTheServersBudget) {
    Admission admission;
    TransportOptions options;
    options.maxServerThreads = 2;
    EXPECT_TRUE(admission.TakeThread(options));
    EXPECT_TRUE(admission.TakeThread(options));
    // A refused take must not use up a place. If it did, the count would be 3 here and 2 after
    // GiveThread, and the last take would fail.
    EXPECT_FALSE(admission.TakeThread(options));
    admission.GiveThread();
    EXPECT_TRUE(admission.TakeThread(options));
}

// The held sizes are bytes already charged to the connection and to the whole server; size is what
// the new message would add to both.
struct BudgetCase {
    const char* name;
    bool reply;  // a reply's budget, else a request's
    std::size_t connectionHeld;
    std::size_t serverHeld;
    std::size_t size;
    bool fits;
};

class ByteBudgets : public testing::TestWithParam<BudgetCase> {};

// The fit checks are static and are given the held bytes, so no admission state is involved.
// Requests and replies get equal budgets, 300 and 500, so any difference between their rows comes
// from the rule and not the numbers. A frame of 100 is below both, which keeps the one-frame
// minimum out of play.
TEST_P(ByteBudgets, HoldWhatFits) {
    const BudgetCase& c = GetParam();
    TransportOptions options;
    options.maxFrameBytes = 100;
    options.maxRequestBytesPerConnection = 300;
    options.maxRequestBytesPerServer = 500;
    options.maxReplyBytesPerConnection = 300;
    options.maxReplyBytesPerServer = 500;
    const bool fits = c.reply
                          ? Admission::ReplyFits(options, c.connectionHeld, c.serverHeld, c.size)
                          : Admission::RequestFits(options, c.connectionHeld, c.serverHeld, c.size);
    EXPECT_EQ(fits, c.fits);
}

// A budget may be filled exactly: 100 + 200 = 300 fits, while 200 + 101 = 301 does not, nor does
// 450 + 51 = 501 for the server. The kinds differ at 501 bytes with nothing held: the request is
// refused and the reply goes through. Nothing held on the connection alone is not enough for a
// reply, as reply_past_the_server shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteBudgets,
    testing::Values(BudgetCase{"request_within_both", false, 100, 200, 200, true},
                    BudgetCase{"request_past_its_connection", false, 200, 200, 101, false},
                    BudgetCase{"request_past_the_server", false, 0, 450, 51, false},
                    BudgetCase{"request_with_nothing_held_past_both", false, 0, 0, 501, false},
                    BudgetCase{"reply_within_both", true, 100, 200, 200, true},
                    BudgetCase{"reply_past_its_connection", true, 200, 200, 101, false},
                    BudgetCase{"reply_past_the_server", true, 0, 450, 51, false},
                    BudgetCase{"reply_with_nothing_held_always_fits", true, 0, 0, 501, true}),
    [](const testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

// Budgets of 10 are raised to maxFrameBytes, 1000, so one largest frame can pass. One byte held
// already makes 1001 and is refused, while 10 + 990 fills the raised server budget exactly.
TEST(ByteBudgets, AreAtLeastOneFrame) {
    TransportOptions options;
    options.maxFrameBytes = 1000;
    options.maxRequestBytesPerConnection = 10;
    options.maxRequestBytesPerServer = 10;
    options.maxReplyBytesPerConnection = 10;
    options.maxReplyBytesPerServer = 10;
    EXPECT_TRUE(Admission::RequestFits(options, 0, 0, 1000));
    EXPECT_FALSE(Admission::RequestFits(options, 1, 0, 1000));
    EXPECT_TRUE(Admission::ReplyFits(options, 0, 10, 990));
    EXPECT_EQ(Admission::ReplyBudget(options), 1000u);
}

// One handshake to enter: its source, whether its peer is silent, and
// whether its owner is gone already.
struct Arrival {
    std::string source;
    bool silent = false;
    bool gone = false;
};

// One row: the arrivals enter in order and just the last may cause a drop.
struct PendingCase {
    const char* name;
    // Written as {total, per source}. A total of 0 counts as 1, but a per-source bound of 0 means
    // that sources are not bounded.
    PendingHandshakes::Bounds bounds;
    std::vector<Arrival> arrivals;  // the last one is the newcomer
    int dropped;                    // index of the one dropped for it, -1: none
    // The bound as applied, so 1 for a total of 0; rows that drop nothing have 0.
    std::size_t bound;              // the bound it was dropped at
};

class PendingBounds : public testing::TestWithParam<PendingCase> {};

// Enters the arrivals one by one, with each drop callback recording its index, then compares the
// recorded drop with what Enter reported about it.
TEST_P(PendingBounds, DropTheOldestInTheNewcomersPlace) {
    const PendingCase& c = GetParam();
    PendingHandshakes pending;
    std::vector<int> drops;
    std::vector<std::shared_ptr<int>> owners;
    PendingHandshakes::Dropped dropped;
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
        const Arrival& a = c.arrivals[i];
        auto owner = std::make_shared<int>(static_cast<int>(i));
        PendingHandshakes::Entry entry;
        entry.source = a.source;
        entry.peer = "peer " + std::to_string(i);
        entry.silent = [silent = a.silent] { return silent; };
        entry.drop = [&drops, i] { drops.push_back(static_cast<int>(i)); };
        entry.owner = owner;
        // Marks that an owner was set, so an expired one can be told from none at all. Entries
        // without an owner, as in the last test, can still be dropped.
        entry.owned = true;
        // The vector keeps owners alive to the end of the test. An arrival marked gone is left
        // out, so its owner's last reference here ends with this pass of the loop, before the next
        // arrival enters.
        if (!a.gone) {
            owners.push_back(owner);
        }
        // Cleared each time so that the checks below see the report of the last Enter alone.
        dropped = {};
        pending.Enter(std::move(entry), c.bounds, dropped);
        if (i + 1 < c.arrivals.size()) {
            ASSERT_TRUE(drops.empty()) << "arrival " << i;
        }
    }
    if (c.dropped < 0) {
        EXPECT_TRUE(drops.empty());
        EXPECT_EQ(dropped.bound, 0u);
        EXPECT_EQ(pending.Counted(), c.arrivals.size());
        return;
    }
    EXPECT_EQ(drops, std::vector<int>{c.dropped});
    EXPECT_EQ(dropped.bound, c.bound);
    EXPECT_EQ(dropped.peer, "peer " + std::to_string(c.dropped));
    // The report holds the dropped entry's owner, and the int inside it is the arrival's index,
    // which shows that owner, peer and callback belong to the same entry.
    ASSERT_TRUE(dropped.owner);
    EXPECT_EQ(*std::static_pointer_cast<int>(dropped.owner), c.dropped);
    // An arrival whose owner is gone is passed over but still counted: in that row 3 arrivals less
    // the dropped one leave 2, the gone one among them.
    EXPECT_EQ(pending.Counted(), c.arrivals.size() - 1);  // the dropped one counts no more
}

// The oldest silent entry goes before an older one that is not silent, so a_silent_one_first drops
// 1 and not 0. At a source's bound just that source's entries are candidates:
// its_sources_silent_one passes over the silent "a" at 1 and drops the silent "b" at 2. Where both
// bounds are reached, the source's comes first, and its single drop makes room in the total too.
INSTANTIATE_TEST_SUITE_P(
    Cases, PendingBounds,
    testing::Values(
        PendingCase{"within_the_total", {3, 0}, {{"a"}, {"b"}, {"c"}}, -1, 0},
        PendingCase{"past_the_total", {3, 0}, {{"a"}, {"b"}, {"c"}, {"d"}}, 0, 3},
        PendingCase{"a_total_of_0_is_1", {0, 0}, {{"a"}, {"b"}}, 0, 1},
        PendingCase{"a_silent_one_first", {3, 0}, {{"a"}, {"b", true}, {"c", true}, {"d"}}, 1, 3},
        PendingCase{
            "one_on_its_way_out_is_passed", {2, 0}, {{"a", false, true}, {"b"}, {"c"}}, 1, 2},
        PendingCase{"past_its_source", {8, 2}, {{"a"}, {"b"}, {"b"}, {"b"}}, 1, 2},
        PendingCase{"its_source_before_the_total", {3, 2}, {{"a"}, {"b"}, {"b"}, {"b"}}, 1, 2},
        PendingCase{"the_total_of_other_sources", {3, 2}, {{"a"}, {"b"}, {"c"}, {"d"}}, 0, 3},
        PendingCase{
            "its_sources_silent_one", {8, 2}, {{"b"}, {"a", true}, {"b", true}, {"b"}}, 2, 2}),
    [](const testing::TestParamInfo<PendingCase>& info) { return std::string(info.param.name); });

TEST(PendingHandshakes, ADroppedOneCountsNoMoreAndLearnsItsBoundAsItLeaves) {
    PendingHandshakes pending;
    int drops = 0;
    // Returns what Enter gives back, which Leave later takes to name the entry. No owner and no
    // silent check are set, so age alone decides who is dropped.
    const auto enter = [&](const std::string& source) {
        PendingHandshakes::Entry entry;
        entry.source = source;
        entry.drop = [&drops] { ++drops; };
        PendingHandshakes::Dropped dropped;
        return pending.Enter(std::move(entry), {2, 0}, dropped);
    };
    const auto first = enter("a");
    const auto second = enter("a");
    const auto third = enter("a");  // drops the first
    EXPECT_EQ(drops, 1);
    // The first has not left yet, but being dropped already took it out of the count.
    EXPECT_EQ(pending.Counted(), 2u);
    // The result is not kept: this fourth entry is the one still counted at the end.
    enter("a");  // drops the second, not the first again
    EXPECT_EQ(drops, 2);
    // Leave reports the bound the entry was dropped at, here the total of 2, and forgets the
    // entry, so asking again gives 0.
    EXPECT_EQ(pending.Leave(first), 2u);
    EXPECT_EQ(pending.Leave(first), 0u);  // once
    // The third was never dropped, so it gets 0, and its leaving lowers the count from 2 to 1.
    EXPECT_EQ(pending.Leave(third), 0u);
    EXPECT_EQ(pending.Counted(), 1u);
    pending.DropAll();
    EXPECT_EQ(drops, 3);  // the one still counted; the second was dropped already
    // The second still learns the bound of its earlier drop; DropAll neither dropped it again nor
    // erased that.
    EXPECT_EQ(pending.Leave(second), 2u);
}

}  // namespace
