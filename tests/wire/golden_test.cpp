// The exact bytes of the layouts whose details are easy to get wrong, and how
// a reader takes the unusual inputs it must accept.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wire_support.h"

namespace specdbi_test {
namespace {

// One row of the table that GoldenCases builds. The closures hide the value's type, so rows for
// different records fit in one vector, and each row carries its own copy of the value.
struct Golden {
    std::string name;
    std::function<Bytes()> encode;
    std::function<bool(const Bytes&)> decodesBack;  // to the encoded value, reading every byte
    Bytes expected;
};

// Ties a value to its marshaller M, which the caller names; T is deduced from the value. Both
// closures capture the value by copy, because the temporaries passed in GoldenCases are gone by
// the time the test calls them.
template <class M, class T>
Golden Case(std::string name, const T& value, Bytes expected) {
    return {std::move(name), [value] { return Encode<M>(value); },
            [value](const Bytes& bytes) {
                // Starts at 1 so that the check for 0 passes only if Decode really stored the
                // count. The && also makes the decode run before unread is read.
                std::size_t unread = 1;
                return Decode<M>(bytes, &unread) == value && unread == 0;
            },
            std::move(expected)};
}

// The service name is negative on purpose: -2 must come out as FE FF FF FF. With optionalsSet,
// read_only takes two bytes, one for presence and one for its value, which is why two Byte(1)
// calls stand side by side in the expected bytes.
sdb::SdsEditInfo EditInfo(bool optionalsSet) {
    sdb::SdsEditInfo info;
    info.setScope(sdb::SCOPE_ML);
    info.setServiceName(-2);
    if (optionalsSet) {
        info.setReadOnly(true);
        info.setUnit("mm");
        info.setRunTestBeforeChange("T-1");
    }
    return info;
}

// Calling setEnumList with an empty list is not the same as leaving it unset: the first gives a
// presence byte of 1 and a count of 0, the second a single 0 byte. The index number stays unset in
// both.
sdb::EiData Data(bool enumListSet) {
    sdb::EiData data;
    data.setId("d");
    data.setNumericValue(sdb::NumericValue("0", "9", 5));
    if (enumListSet) {
        data.setEnumList({});
    }
    return data;
}

// 25 bytes: 5 for "d", 1 for the absent index, 5 each for "0" and "9", 4 for the integer, then 1
// for presence and 4 for the count.
const Bytes kDataWithEmptyEnumList =
    Wire().Text("d").Byte(0).Text("0").Text("9").Word(5).Byte(1).Word(0);
// The same up to the presence byte, which is now 0 and has no count after it, so 21 bytes. Also
// used as the nested element in the EiItem case, where any change here shows up too.
const Bytes kDataWithoutEnumList = Wire().Text("d").Byte(0).Text("0").Text("9").Word(5).Byte(0);

// Setters not called here still leave bytes on the wire: an empty text is a length word of 0. Only
// the unset sds_edit_info shrinks to one 0 byte. The nested data, part info and tuples are written
// in place, with no length or tag around them.
sdb::EiItem ItemWithoutEditInfo() {
    sdb::EiItem item;
    item.setId("I");
    item.setInfoType(sdb::INFOTYPE_TRIGGER);
    item.setDirection(sdb::DIRECTION_NONE);
    item.setCsn("C");
    item.setEiDataList({Data(false)});
    item.setPartInfo(sdb::PartInfo("P", "7"));
    item.setPossibleMris({sdb::MriTuple("t", "s")});
    return item;
}

// Sets unit_recondition_action but not clean_job, so that a set and an unset optional field occur
// in one record. The set one is written as Byte(1).Word(10), the unset one as a lone 0 byte.
sdb::Error ErrorWithRecondition() {
    sdb::Error error;
    error.setCsn("C");
    error.setDravinCode(sdb::DravinErrorCode("M", "S", "X"));
    error.setOldId("O");
    error.setPromotionThreshold(9);
    error.setUnitReconditionAction(sdb::UNITRECONDITIONACTION_DRUM_CLEANING_DONE);
    error.setClassification(sdb::CLASSIFICATION_HARDWARE);
    error.setUsageCounter(sdb::UsageCounter("E", "R"));
    error.setPossibleErrorCause("P");
    return error;
}

// Each optional field has its own presence byte directly in front of its place; there is no shared
// bit mask. With none set, the record is 1 + 6 + 1 + 1 = 9 bytes, the 6 being the length word and
// "sd".
sdb::ResultType ResultTypeWith(bool optionalsSet) {
    sdb::ResultType type;
    type.setShortDescription("sd");
    if (optionalsSet) {
        type.setOldID("o");
        type.setTabName("tab");
        type.setPositionOnTab(3);
    }
    return type;
}

// Sets only the last of three optional values, so the two absent ones before it must each still
// write their 0 byte: 0, 0, 1, then the text.
sdb::Interaction InteractionWithStringValueOnly() {
    sdb::Interaction interaction;
    interaction.setId("i");
    interaction.setShortDescription("sd");
    interaction.setStringValue(sdb::StringValue("desc"));
    return interaction;
}

// Serves two tests: as a golden case, and as the value that CountOfZeroOrLessIsAnEmptyList expects
// after decoding negative counts. Adding an element to a list here would break the second.
sdb::SpecialTest EmptySpecialTest() {
    sdb::SpecialTest special;
    special.setTestType(sdb::TESTTYPE_HISTOGRAMTEST);
    sdb::StartInfoType start;
    start.setId("s");
    special.setStartInfo(start);
    return special;
}
// The three zero words are list counts. CountOfZeroOrLessIsAnEmptyList writes this layout again
// with other counts in those places, so the two must change together.
const Bytes kEmptySpecialTest = Wire().Word(12).Word(0).Text("s").Byte(0).Byte(0).Word(0).Word(0);

// The constructor arguments are in wire order, so they can be compared one by one with kOutput;
// the enumerator is the word 2 there.
sdb::OutputTest Output() {
    return sdb::OutputTest("a", "on", "off", 5, sdb::MAXONKIND_USERLIMITED, 60, "i", "o", "f");
}
const Bytes kOutput =
    Wire().Text("a").Text("on").Text("off").Word(5).Word(2).Word(60).Text("i").Text("o").Text("f");

// The test type is TESTTYPE_OUTPUTTEST even when no output test is set. On the wire the two are
// independent: the head is the same in both cases, and only the presence bytes tell the reader
// whether a nested test follows.
sdb::Test TestWith(bool outputTest) {
    sdb::Test test;
    test.setId("T");
    test.setTestType(sdb::TESTTYPE_OUTPUTTEST);
    test.setPrecondition(sdb::PRECONDITION_SDS_MODE);
    test.setScope(sdb::SCOPE_RD);
    test.setRecordStatus(sdb::RECORDSTATUS_OBSOLETE);
    if (outputTest) {
        test.setOutputTest(Output());
    }
    test.setWarningMessage("W");
    return test;
}
// technical_mri .. record_status
const Bytes kTestHead = Wire()
                            .Text("")
                            .Text("")
                            .Text("T")
                            .Text("")
                            .Word(3)
                            .Text("")
                            .Text("")
                            .Word(7)
                            .Text("")
                            .Text("")
                            .Word(3)
                            .Text("")
                            .Word(1);
// warning_message, test_capsule, possible_mris
const Bytes kTestTail = Wire().Text("W").Text("").Word(0);

// The table is built when the test runs, after the byte constants above have been initialised. To
// add a case, name the marshaller, give the value and spell the bytes out by hand; taking them
// from Encode would make the comparison prove nothing.
std::vector<Golden> GoldenCases() {
    using namespace sdb;
    // The braces form an initializer list, whose elements are copied into the vector, so Golden
    // and the values captured in its closures must stay copyable.
    return {
        Case<MriTupleMarshaller>("MriTuple is its two texts and nothing else", MriTuple("tm", "sm"),
                                 Wire().Text("tm").Text("sm")),
        Case<SdsEditInfoMarshaller>("SdsEditInfo with no optional field set", EditInfo(false),
                                    Wire().Word(2).Byte(0).Word(-2).Byte(0).Byte(0)),
        Case<SdsEditInfoMarshaller>(
            "SdsEditInfo with every optional field set", EditInfo(true),
            Wire().Word(2).Byte(1).Byte(1).Word(-2).Byte(1).Text("mm").Byte(1).Text("T-1")),
        Case<EiDataMarshaller>("EiData with enum_list set to an empty list", Data(true),
                               kDataWithEmptyEnumList),
        Case<EiDataMarshaller>("EiData with enum_list unset", Data(false), kDataWithoutEnumList),
        Case<EiItemMarshaller>("EiItem without sds_edit_info", ItemWithoutEditInfo(),
                               Wire()
                                   .Text("")
                                   .Text("")
                                   .Text("I")
                                   .Text("")
                                   .Text("")
                                   .Word(5)
                                   .Text("")
                                   .Text("")
                                   .Word(0)
                                   .Word(0)
                                   .Word(3)
                                   .Text("C")
                                   .Byte(0)
                                   .Word(1)
                                   .Append(kDataWithoutEnumList)
                                   .Text("P")
                                   .Text("7")
                                   .Text("")
                                   .Word(1)
                                   .Text("t")
                                   .Text("s")),
        Case<ErrorMarshaller>("Error with clean_job unset and unit_recondition_action set",
                              ErrorWithRecondition(),
                              Wire()
                                  .Text("")
                                  .Text("")
                                  .Text("")
                                  .Text("")
                                  .Text("C")
                                  .Text("M")
                                  .Text("S")
                                  .Text("X")
                                  .Text("O")
                                  .Text("")
                                  .Text("")
                                  .Text("")
                                  .Word(0)
                                  .Text("")
                                  .Word(0)
                                  .Byte(0)
                                  .Word(9)
                                  .Byte(0)
                                  .Byte(1)
                                  .Word(10)
                                  .Word(0)
                                  .Word(0)
                                  .Word(1)
                                  .Text("E")
                                  .Text("R")
                                  .Text("P")),
        Case<ResultTypeMarshaller>("ResultType with no optional field set", ResultTypeWith(false),
                                   Wire().Byte(0).Text("sd").Byte(0).Byte(0)),
        Case<ResultTypeMarshaller>(
            "ResultType with every optional field set", ResultTypeWith(true),
            Wire().Byte(1).Text("o").Text("sd").Byte(1).Text("tab").Byte(1).Word(3)),
        Case<InteractionMarshaller>(
            "Interaction with only string_value set", InteractionWithStringValueOnly(),
            Wire().Text("i").Text("sd").Byte(0).Byte(0).Byte(1).Text("desc")),
        Case<NextActionMarshaller>("NextAction with an empty enum_list", NextAction(),
                                   Wire().Word(0)),
        Case<NextActionMarshaller>(
            "NextAction keeps the order of its enum_list",
            NextAction(EnumList{SpecDbEnum("2", "b", "two"), SpecDbEnum("1", "a", "one")}),
            Wire().Word(2).Text("2").Text("b").Text("two").Text("1").Text("a").Text("one")),
        Case<SpecialTestMarshaller>("SpecialTest with empty result_list and interaction_list",
                                    EmptySpecialTest(), kEmptySpecialTest),
        Case<InputTestMarshaller>("InputTest with analog set",
                                  InputTest("act", true, "on", "off", "hw"),
                                  Wire().Text("act").Byte(1).Text("on").Text("off").Text("hw")),
        Case<TestMarshaller>("Test with none of its optional tests", TestWith(false),
                             Wire().Append(kTestHead).Byte(0).Byte(0).Byte(0).Append(kTestTail)),
        Case<TestMarshaller>(
            "Test with only output_test", TestWith(true),
            Wire().Append(kTestHead).Byte(0).Byte(1).Append(kOutput).Byte(0).Append(kTestTail)),
        Case<SpecdbTypeMaskMarshaller>(
            "SpecdbTypeMask keeps order and repeats",
            SpecdbTypeMask{SPECDBTYPE_PARAMETER, SPECDBTYPE_PARAMETER, SPECDBTYPE_RESOURCE,
                           static_cast<SpecdbType>(42)},
            Wire().Word(4).Word(6).Word(6).Word(0).Word(42)),
        Case<EngineStatesMarshaller>("empty EngineStates", EngineStates(), Wire().Word(0)),
        Case<MrisMarshaller>("Mris with a comma and an empty text", Mris{"a,b", ""},
                             Wire().Word(2).Text("a,b").Text("")),
        Case<EiItemsMarshaller>("empty EiItems", EiItems(), Wire().Word(0)),
    };
}

// The decoder is given the handwritten bytes, not the encoder's output, so a mistake made the same
// way in both directions cannot cancel itself out. A failed expectation does not end the loop, and
// the trace names the row it belongs to.
TEST(WireLayout, EncodesTheExactBytesAndDecodesThemBack) {
    for (const Golden& golden : GoldenCases()) {
        SCOPED_TRACE(golden.name);
        EXPECT_EQ(golden.encode(), golden.expected);
        EXPECT_TRUE(golden.decodesBack(golden.expected));
    }
}

// Uses 2 and 0xFF as presence bytes. There is no comparison with re-encoded bytes, because the
// encoder writes 1 for a present enum_list and the result would differ.
TEST(WireReading, AnyNonzeroPresenceByteMeansPresent) {
    const Bytes bytes =
        Wire().Text("d").Byte(2).Word(-5).Text("").Text("").Word(0).Byte(0xFF).Word(0);
    std::size_t unread = 1;
    const sdb::EiData data = Decode<sdb::EiDataMarshaller>(bytes, &unread);
    // An ASSERT, so the index is read only if it is there.
    ASSERT_TRUE(data.hasIndexNr());
    EXPECT_EQ(data.getIndexNr(), -5);
    EXPECT_TRUE(data.hasEnumList());
    EXPECT_TRUE(data.getEnumList().empty());
    EXPECT_EQ(unread, 0u);
}

// A count of zero or less is an empty list of exactly four bytes; the next
// field starts right after them.
TEST(WireReading, CountOfZeroOrLessIsAnEmptyList) {
    // INT32_MIN is the extreme case, since negating it would overflow. Negative counts differ from
    // negative text lengths, which malformed_test.cpp expects to fail with StreamUnderflow.
    for (std::int32_t count : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(count);
        Bytes bytes = Wire().Word(12).Word(count).Text("s").Byte(0).Byte(0).Word(count).Word(count);
        std::size_t unread = 1;
        const sdb::SpecialTest special = Decode<sdb::SpecialTestMarshaller>(bytes, &unread);
        EXPECT_TRUE(special == EmptySpecialTest());
        EXPECT_EQ(unread, 0u);

        // A list at the top level, followed by an unrelated value in the same stream. The scope
        // comes out right only if the list decoder took the count's four bytes and no more.
        auto stream =
            std::make_shared<ipc2::ByteStream>(Wire().Word(count).Word(sdb::SCOPE_RD).bytes());
        EXPECT_TRUE(Decode<sdb::TestsMarshaller>(stream).empty());
        EXPECT_EQ(Decode<sdb::ScopeMarshaller>(stream), sdb::SCOPE_RD);
    }
}

// Covers an enumeration inside a record; marshaller_test.cpp covers the bare ones. The number must
// survive decoding and encoding, so that a value unknown to this side is passed on as it came.
TEST(WireReading, EnumerationFieldOutsideItsEnumerationIsKept) {
    const Bytes bytes = Wire().Text("").Text("").Text("").Text("").Word(1000);
    const sdb::SpecdbResult result = Decode<sdb::SpecdbResultMarshaller>(bytes);
    EXPECT_EQ(static_cast<std::int32_t>(result.getNodeType()), 1000);
    EXPECT_EQ(Encode<sdb::SpecdbResultMarshaller>(result), bytes);
}

}  // namespace
}  // namespace specdbi_test
