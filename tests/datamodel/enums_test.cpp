// Enumerations: names in both directions, unknown values, failed parsing,
// stream operators.

#include <gtest/gtest.h>

#include <specdbi/datamodel.h>
#include <vemtrace/vemtrace.h>
#include <cctype>
#include <cstdint>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace trevik::iface::specdbi;

namespace {

// An enumerator with its name: the name is the enumerator's own spelling.
#define NAMED(e) \
    { e, #e }

// Position carries meaning here: CheckEnumeration expects entry i to have the value i, so a list
// must stand in value order without gaps. The names are string literals made by NAMED, so nothing
// has to own them. E cannot be deduced from a braced list, which is why each call spells the type
// out.
template <class E>
using Named = std::vector<std::pair<E, const char*>>;

// Every enumerator in table order: values 0, 1, 2, ... and the same name in
// both directions; any value past the last or below 0 prints as unknown;
// TryFromString takes the exact names only and never reports.
template <class E>
void CheckEnumeration(const std::string& type, const Named<E>& enumerators) {
    // The same checks run for many types, so a failure is traced back to its enumeration by this
    // name.
    SCOPED_TRACE(type);
    // Opened before the first conversion, so that the check for an empty capture at the end covers
    // every call in between.
    vemtrace::Capture capture;
    for (std::size_t i = 0; i < enumerators.size(); ++i) {
        const auto& [value, name] = enumerators[i];
        EXPECT_EQ(static_cast<std::int32_t>(value), static_cast<std::int32_t>(i)) << name;
        EXPECT_EQ(ToString<E>(value), name);
        EXPECT_EQ(FromString<E>(name), value) << name;
        // Feeds the output of ToString itself back in, so the two directions must agree with each
        // other and not just with the table.
        EXPECT_EQ(FromString<E>(ToString<E>(value)), value) << name;
        EXPECT_EQ(TryFromString<E>(name), std::optional<E>(value)) << name;
        std::ostringstream out;
        out << value;
        EXPECT_EQ(out.str(), name);
    }
    // The fallback text carries the type name, as in "unknown Scope". It also serves below as an
    // input that must not parse.
    const std::string unknown = "unknown " + type;
    // What names no enumerator gives nothing, and is not reported.
    const std::string first = enumerators.front().second;
    std::string lower = first;
    for (char& c : lower) {
        // std::tolower is defined only for EOF and values that fit an unsigned char, and a plain
        // char may be negative, hence the inner cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Near misses built from the first name: empty, wrong case, a blank before or after, one
    // character short, doubled, the fallback text, a number, and a trailing NUL. The NUL case
    // fails if the comparison stops at the terminator instead of using the length. All elements
    // must be std::string, since a braced list in a range-for needs a single type.
    for (const std::string& text :
         {std::string(), lower, " " + first, first + " ", first.substr(0, first.size() - 1),
          first + first, unknown, std::string("0"), first + std::string(1, '\0')}) {
        EXPECT_EQ(TryFromString<E>(text), std::nullopt) << '"' << text << '"';
    }
    // With values running from 0, the size of the list is the first value past the end, for
    // example 4 for Scope. This also catches an incomplete list: an enumerator missing at the end
    // would print its name here instead of the unknown text.
    EXPECT_EQ(ToString<E>(static_cast<E>(enumerators.size())), unknown);
    EXPECT_EQ(ToString<E>(static_cast<E>(-1)), unknown);
    EXPECT_EQ(ToString<E>(static_cast<E>(INT32_MIN)), unknown);
    // Neither a failed TryFromString nor ToString of an unknown value may report; among these
    // conversions that is left to FromString.
    EXPECT_TRUE(capture.Entries().empty());
}

// A new enumerator has to be added to its list here at the position of its value, as the index is
// the expected number.
TEST(Enumeration, EveryEnumeratorRoundTrips) {
    CheckEnumeration<Classification>(
        "Classification", {NAMED(CLASSIFICATION_OPERATOR), NAMED(CLASSIFICATION_HARDWARE)});
    CheckEnumeration<Direction>(
        "Direction", {NAMED(DIRECTION_ENGINE_TO_CONTROLLER), NAMED(DIRECTION_CONTROLLER_TO_ENGINE),
                      NAMED(DIRECTION_BI_DIRECTIONAL), NAMED(DIRECTION_NONE)});
    CheckEnumeration<EngineState>(
        "EngineState",
        {NAMED(ENGINESTATE_DONT_CARE), NAMED(ENGINESTATE_GOING_OUT_OF_SLEEP),
         NAMED(ENGINESTATE_UNCONFIGURED), NAMED(ENGINESTATE_CONFIGURING),
         NAMED(ENGINESTATE_ZERO_SDS), NAMED(ENGINESTATE_IDLE), NAMED(ENGINESTATE_INITIATING),
         NAMED(ENGINESTATE_WARMING_UP), NAMED(ENGINESTATE_STANDBY), NAMED(ENGINESTATE_LOWPOWER),
         NAMED(ENGINESTATE_RUNNING), NAMED(ENGINESTATE_MEDIUM), NAMED(ENGINESTATE_DEFECT),
         NAMED(ENGINESTATE_SLEEP_ON), NAMED(ENGINESTATE_SLEEP_SLOW), NAMED(ENGINESTATE_SLEEP_OFF),
         NAMED(ENGINESTATE_OFF)});
    CheckEnumeration<InfoType>("InfoType",
                               {NAMED(INFOTYPE_PARAMETER), NAMED(INFOTYPE_USAGE_COUNTER),
                                NAMED(INFOTYPE_MAINTENANCE_COUNTER), NAMED(INFOTYPE_TEXTUAL),
                                NAMED(INFOTYPE_OPERATOR_ADJUSTMENT), NAMED(INFOTYPE_TRIGGER)});
    CheckEnumeration<MaxOnKind>(
        "MaxOnKind",
        {NAMED(MAXONKIND_NONE), NAMED(MAXONKIND_MACHINELIMITED), NAMED(MAXONKIND_USERLIMITED)});
    // The unknown tray takes value 0, so the number in each other name equals its value: TRAY1 is
    // 1 and TRAY4 is 4.
    CheckEnumeration<PossibleErrorCause>(
        "PossibleErrorCause", {NAMED(POSSIBLEERRORCAUSE_INVALID_MEDIA_LOADED_TRAY_UNKNOWN),
                               NAMED(POSSIBLEERRORCAUSE_INVALID_MEDIA_LOADED_TRAY1),
                               NAMED(POSSIBLEERRORCAUSE_INVALID_MEDIA_LOADED_TRAY2),
                               NAMED(POSSIBLEERRORCAUSE_INVALID_MEDIA_LOADED_TRAY3),
                               NAMED(POSSIBLEERRORCAUSE_INVALID_MEDIA_LOADED_TRAY4)});
    CheckEnumeration<Precondition>(
        "Precondition",
        {NAMED(PRECONDITION_NO_PRECONDITION), NAMED(PRECONDITION_MACHINE_ON_AND_NOT_ZERO),
         NAMED(PRECONDITION_MACHINE_ON_NOT_ZERO_AND_SDS_MODE),
         NAMED(PRECONDITION_FUNCTION_GROUP_COLD_AND_SDS_MODE),
         NAMED(PRECONDITION_FUNCTION_GROUP_WARM_AND_SDS_MODE),
         NAMED(PRECONDITION_MACHINE_COLD_AND_SDS_MODE),
         NAMED(PRECONDITION_MACHINE_WARM_AND_SDS_MODE), NAMED(PRECONDITION_SDS_MODE),
         NAMED(PRECONDITION_SDS_SESSION), NAMED(PRECONDITION_MACHINE_ZERO_AND_SDS_MODE),
         NAMED(PRECONDITION_FUNCTION_GROUP_NOT_WARM_AND_SDS_MODE),
         NAMED(PRECONDITION_MACHINE_ON_AND_SDS_MODE),
         NAMED(PRECONDITION_SYSTEM_COLD_ZERO_OR_OFF_AND_SDS_MODE),
         NAMED(PRECONDITION_ENGINE_OFF_AND_SDS_MODE),
         NAMED(PRECONDITION_FUNCTION_GROUP_WARM_OR_COLD_AND_SDS_MODE)});
    CheckEnumeration<RecordStatus>("RecordStatus",
                                   {NAMED(RECORDSTATUS_APPROVED), NAMED(RECORDSTATUS_OBSOLETE)});
    // The stream tests below rely on this order: MRE is 0, the value stored for rejected text,
    // while FE is 3 and URE is 7.
    CheckEnumeration<RecoveryType>(
        "RecoveryType", {NAMED(RECOVERYTYPE_MRE), NAMED(RECOVERYTYPE_ORE), NAMED(RECOVERYTYPE_PE),
                         NAMED(RECOVERYTYPE_FE), NAMED(RECOVERYTYPE_SWAR), NAMED(RECOVERYTYPE_OWAR),
                         NAMED(RECOVERYTYPE_MORPE), NAMED(RECOVERYTYPE_URE)});
    CheckEnumeration<Scope>(
        "Scope", {NAMED(SCOPE_EKOM), NAMED(SCOPE_SERVICE), NAMED(SCOPE_ML), NAMED(SCOPE_RD)});
    CheckEnumeration<SpecdbType>(
        "SpecdbType",
        {NAMED(SPECDBTYPE_RESOURCE), NAMED(SPECDBTYPE_INPUT_TEST), NAMED(SPECDBTYPE_OUTPUT_TEST),
         NAMED(SPECDBTYPE_SPECIAL_TEST), NAMED(SPECDBTYPE_ADJUSTMENT_TEST),
         NAMED(SPECDBTYPE_INFO_TEST), NAMED(SPECDBTYPE_PARAMETER), NAMED(SPECDBTYPE_USAGE_COUNTER),
         NAMED(SPECDBTYPE_MAINTENANCE_COUNTER)});
    // TESTTYPE_SYSTEMTEST (6) is a prefix of five later names, so matching by prefix could give 6
    // for TESTTYPE_SYSTEMTEST_BACKUP, which must give 7.
    CheckEnumeration<TestType>(
        "TestType", {NAMED(TESTTYPE_ADJUSTMENTTEST), NAMED(TESTTYPE_SPECIALTEST),
                     NAMED(TESTTYPE_INPUTTEST), NAMED(TESTTYPE_OUTPUTTEST),
                     NAMED(TESTTYPE_INFOTEST), NAMED(TESTTYPE_EMBEDDED), NAMED(TESTTYPE_SYSTEMTEST),
                     NAMED(TESTTYPE_SYSTEMTEST_BACKUP), NAMED(TESTTYPE_SYSTEMTEST_RESTORE),
                     NAMED(TESTTYPE_SYSTEMTEST_CONFIG), NAMED(TESTTYPE_SYSTEMTEST_SET),
                     NAMED(TESTTYPE_SYSTEMTEST_MODIFICATION), NAMED(TESTTYPE_HISTOGRAMTEST)});
    CheckEnumeration<UnitReconditionAction>(
        "UnitReconditionAction",
        {NAMED(UNITRECONDITIONACTION_DUPLICATE_SHEET_POSSIBLE),
         NAMED(UNITRECONDITIONACTION_RTC_MISMATCH_DETECTED),
         NAMED(UNITRECONDITIONACTION_CHECK_ORIGINALS_ADF_PAPER_JAM),
         NAMED(UNITRECONDITIONACTION_CHECK_ORIGINALS_DOUBLE_SHEET_DETECTED),
         NAMED(UNITRECONDITIONACTION_CHECK_ORIGINALS_SIZE_MISMATCH_DETECTED),
         NAMED(UNITRECONDITIONACTION_CHECK_MIXED_ORIGINAL_ERROR_DETECTED),
         NAMED(UNITRECONDITIONACTION_CHECK_NEXT_ORIGINAL_ERROR_DETECTED),
         NAMED(UNITRECONDITIONACTION_CHECK_FOR_MISSINGSHEET),
         NAMED(UNITRECONDITIONACTION_SPEC_CONTRADICTION_IN_JOB),
         NAMED(UNITRECONDITIONACTION_REPRINT_SET_NEEDED_POSSIBLE),
         NAMED(UNITRECONDITIONACTION_DRUM_CLEANING_DONE)});
    CheckEnumeration<UnitStopType>("UnitStopType",
                                   {NAMED(UNITSTOPTYPE_CORRECT_STOP), NAMED(UNITSTOPTYPE_NO_STOP),
                                    NAMED(UNITSTOPTYPE_DIRECT_STOP)});
    CheckEnumeration<UpdatePolicy>(
        "UpdatePolicy",
        {NAMED(UPDATEPOLICY_NONE), NAMED(UPDATEPOLICY_IMMEDIATE), NAMED(UPDATEPOLICY_ONE_MINUTE),
         NAMED(UPDATEPOLICY_STOP_RUN), NAMED(UPDATEPOLICY_DELIVER)});
}

// ---- FromString of a text that names no enumerator

// Runs the conversion under a capture and checks that it made exactly the one
// fatal report with the given message, from the format that names the type
// with the text as its argument, and returned the enumerator 0.
template <class E>
void ExpectRejected(const std::string& text, const std::string& message,
                    const std::string& format) {
    SCOPED_TRACE("text \"" + text + "\"");
    vemtrace::Capture capture;
    // The call returns normally even though its report is fatal. The result 0 is itself a valid
    // enumerator, so the value alone does not tell a caller that the text was rejected.
    EXPECT_EQ(static_cast<std::int32_t>(FromString<E>(text)), 0);
    const auto entries = capture.Entries();
    // An ASSERT because entries[0] is read next. It leaves only this helper; the calling test goes
    // on with its next text.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].fatal);
    EXPECT_EQ(entries[0].kind, 1);
    EXPECT_EQ(entries[0].code, 11504);
    EXPECT_EQ(entries[0].message, message);
    // Checked apart from the message, because text pasted straight into the format could produce
    // the same message.
    EXPECT_EQ(entries[0].format, format);
    // The reported name has no template argument, so it is the same for every enumeration; only
    // the message tells the types apart.
    EXPECT_EQ(entries[0].function, "trevik::iface::specdbi::FromString");
    EXPECT_EQ(entries[0].unit, "specdbi_tostring");
    EXPECT_EQ(entries[0].component, "SPECDBI");
}

TEST(EnumerationFromString, AcceptsOnlyTheExactName) {
    const std::string kScope = "Value is not a Scope: %s";
    // "3" is the numeric value of SCOPE_RD and is still rejected: numbers are not read as
    // enumerators.
    const char* const rejected[] = {
        "scope_rd",  "Scope_Rd", " SCOPE_RD", "SCOPE_RD ",         "SCOPE_R",
        "SCOPE_RDX", "3",        "",          "SCOPE_RD SCOPE_ML",
    };
    for (const char* text : rejected) {
        ExpectRejected<Scope>(text, std::string("Value is not a Scope: ") + text, kScope);
    }
    // The article stays "a" before a vowel too, and an empty text leaves the message ending in the
    // blank after the colon.
    ExpectRejected<InfoType>("", "Value is not a InfoType: ", "Value is not a InfoType: %s");
    ExpectRejected<TestType>("4", "Value is not a TestType: 4", "Value is not a TestType: %s");
    // The text ToString gives for an unknown value does not convert back; it is reported like any
    // other wrong name.
    ExpectRejected<UpdatePolicy>("unknown UpdatePolicy",
                                 "Value is not a UpdatePolicy: unknown UpdatePolicy",
                                 "Value is not a UpdatePolicy: %s");
    // The caller's text is an argument of the report, never its format.
    ExpectRejected<Scope>("%s%n%d", "Value is not a Scope: %s%n%d", kScope);
}

// The caller's text reaches the report as it was given, whatever its bytes:
// only a NUL, which would cut it short, is written as \x00.
TEST(EnumerationFromString, ReportCarriesTheWholeTextUnchanged) {
    const std::string kScope = "Value is not a Scope: %s";
    // The explicit length 17 counts 8 characters, the NUL and 8 more. Without it the string would
    // end at the NUL and leave SCOPE_RD, a valid name. Text that already holds a backslash and x00
    // passes unchanged, so in the message it looks the same as an escaped NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("SCOPE_RD\0trailing", 17), "SCOPE_RD\\x00trailing"},
        {std::string("\0", 1), "\\x00"},
        {"SCOPE_RD\n", "SCOPE_RD\n"},
        {"a\r\tb", "a\r\tb"},
        {"\x01\x1f\x7f", "\x01\x1f\x7f"},
        {"back\\slash \\x00", "back\\slash \\x00"},
        {"caf\xc3\xa9 caf\xe9", "caf\xc3\xa9 caf\xe9"},
    };
    for (const auto& [text, shown] : cases) {
        ExpectRejected<Scope>(text, "Value is not a Scope: " + shown, kScope);
    }
}

// ---- Stream operators

TEST(EnumerationStream, ReadUsesTheWholeBufferAndLeavesTheStreamAsItWas) {
    vemtrace::Capture capture;
    std::istringstream in("RECOVERYTYPE_FE");
    // Starts at a value other than the expected one, so a read that stores nothing is noticed; the
    // same goes for each reset below.
    RecoveryType value = RECOVERYTYPE_MRE;
    in >> value;
    EXPECT_EQ(value, RECOVERYTYPE_FE);
    // The operator looks at the stream's buffer without extracting from it, so the position stays
    // at 0.
    EXPECT_EQ(in.tellg(), 0);
    EXPECT_TRUE(in.good());

    value = RECOVERYTYPE_MRE;
    in >> value;  // the same stream again: nothing was consumed
    EXPECT_EQ(value, RECOVERYTYPE_FE);

    // Takes the leading R and moves the position to 1. The next read still sees RECOVERYTYPE_FE
    // and not ECOVERYTYPE_FE, and leaves the position at 1.
    in.get();  // what was already read still counts
    value = RECOVERYTYPE_MRE;
    in >> value;
    EXPECT_EQ(value, RECOVERYTYPE_FE);
    EXPECT_EQ(in.tellg(), 1);
    EXPECT_TRUE(capture.Entries().empty());
}

TEST(EnumerationStream, ReadOfMoreThanOneNameReportsAndStoresZero) {
    // No whitespace is skipped and no word is split off: the whole buffer has to be one name, so
    // even a single trailing newline makes the read fail.
    const std::pair<const char*, const char*> cases[] = {
        {"RECOVERYTYPE_FE\n", "RECOVERYTYPE_FE\n"},
        {"RECOVERYTYPE_FE RECOVERYTYPE_PE", "RECOVERYTYPE_FE RECOVERYTYPE_PE"},
    };
    for (const auto& [text, shown] : cases) {
        // A new capture for each text keeps the count of one report separate per case.
        vemtrace::Capture capture;
        std::istringstream in(text);
        // Starts at URE because a rejected text stores MRE, the enumerator 0; starting from MRE
        // would hide a missing store.
        RecoveryType value = RECOVERYTYPE_URE;
        in >> value;
        EXPECT_EQ(value, RECOVERYTYPE_MRE) << text;
        EXPECT_TRUE(in.good()) << "no failure state: the report is the only reaction";
        ASSERT_EQ(capture.Entries().size(), 1u);
        EXPECT_EQ(capture.Entries()[0].message,
                  std::string("Value is not a RecoveryType: ") + shown);
    }
}

TEST(EnumerationStream, WidthAndFillApplyToTheName) {
    std::ostringstream out;
    // SCOPE_RD has 8 characters, so width 12 puts 4 stars in front; "unknown Scope" has 13, so
    // width 17 with left alignment puts 4 behind. Padding must treat the text as one piece, the
    // fallback included. The width is used up by each name, so the bars and SCOPE_ML stay unpadded
    // although the fill character remains set.
    out << std::setw(12) << std::setfill('*') << SCOPE_RD << '|' << std::left << std::setw(17)
        << static_cast<Scope>(9) << '|' << SCOPE_ML;
    EXPECT_EQ(out.str(), "****SCOPE_RD|unknown Scope****|SCOPE_ML");
}

}  // namespace
