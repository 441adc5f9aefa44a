// Values of the sizes the interface typically carries, built through the
// records' public accessors: an EiItem of six EiData entries (two of them with
// three SpecDbEnum values), a Test with a SpecialTest of three Result and two
// Interaction records, an Error, and lists of EiItems. Texts are 8 to 60
// characters long.
#pragma once

#include <string>

#include <specdbi/datamodel.h>

namespace specdbi_bench {

namespace sdb = ::trevik::iface::specdbi;

// The number goes in as plain decimal without padding, so the text gets longer with its digits: n
// = 9 adds one character, n = 10 two. Callers that want a constant length add a large base first.
inline std::string Numbered(const char* prefix, int n) {
    return prefix + std::to_string(n);
}

// Only the first text depends on n. Steps of ten keep the values of different n apart, since i
// stays below 3: n = 1 gives ENUM-VAL-10 to ENUM-VAL-12, n = 2 starts at ENUM-VAL-20. The other
// two texts repeat for every n.
inline sdb::EnumList ThreeEnums(int n) {
    sdb::EnumList list;
    for (int i = 0; i < 3; ++i) {
        list.push_back(sdb::SpecDbEnum(Numbered("ENUM-VAL-", 10 * n + i), Numbered("OLD-", i),
                                       Numbered("Selectable value number ", i)));
    }
    return list;
}

// n changes only the identifying texts; everything else is the same in each item. The transport
// benchmark sizes its raw reply by the encoded size of a list of these, so a longer text or
// another field here also changes what the raw ping-pong sends.
inline sdb::EiItem TypicalEiItem(int n = 0) {
    sdb::EiItem item;
    item.setTechnicalMri(Numbered("MRI.ENGINE.FUSER.TEMPERATURE.", n));
    item.setServiceMri(Numbered("S.7.12.", n));
    // The base keeps six digits for n from 0 to 899999, so this text has the same length in every
    // item of a list.
    item.setId(Numbered("EI-ITEM-", 100000 + n));
    item.setOldId(Numbered("OLD-EI-", n));
    item.setName("Fuser temperature set point");
    item.setInfoType(sdb::INFOTYPE_PARAMETER);
    item.setResourceType("FuserUnit");
    item.setLongDescription("Set point of the fuser temperature during a normal print run");
    item.setRecordStatus(sdb::RECORDSTATUS_APPROVED);
    item.setUpdatePolicy(sdb::UPDATEPOLICY_IMMEDIATE);
    item.setDirection(sdb::DIRECTION_CONTROLLER_TO_ENGINE);
    item.setCsn(Numbered("CSN-", 1000000 + n));
    sdb::SdsEditInfo edit;
    edit.setScope(sdb::SCOPE_SERVICE);
    edit.setReadOnly(false);
    edit.setServiceName(4711);
    edit.setUnit("degrees C");
    item.setSdsEditInfo(edit);
    sdb::EiDataList data;
    for (int i = 0; i < 6; ++i) {
        // A fresh entry each time round: one kept across the loop would carry the enum list of
        // entry 1 into entries 2 to 5.
        sdb::EiData entry;
        entry.setId(Numbered("EI-DATA-ENTRY-", i));
        entry.setIndexNr(i);
        entry.setNumericValue(sdb::NumericValue("-40", "250", 180 + i));
        // Entries 0 and 1 get ENUM-VAL-0 to 2 and ENUM-VAL-10 to 12, whatever the item's n is.
        if (i < 2) {
            entry.setEnumList(ThreeEnums(i));
        }
        data.push_back(entry);
    }
    item.setEiDataList(data);
    item.setPartInfo(sdb::PartInfo("Fuser assembly, heated roller", "PART-778812"));
    item.setValue("180 degrees");
    item.setPossibleMris({sdb::MriTuple("MRI.ENGINE.FUSER.ROLLER", "S.7.12.1"),
                          sdb::MriTuple("MRI.ENGINE.FUSER.LAMP", "S.7.12.2")});
    return item;
}

// Items are numbered from 0, so their ids differ, and a count of zero or less gives an empty list.
// The size is not quite count times one item: three texts grow with the digits of n, so 200 items
// carry 870 characters more than 200 copies of item 0.
inline sdb::EiItems TypicalEiItems(int count) {
    sdb::EiItems items;
    for (int i = 0; i < count; ++i) {
        items.push_back(TypicalEiItem(i));
    }
    return items;
}

// Built from the inside out: results, start info and interactions go into the SpecialTest, which
// is complete before the Test receives it. There is no argument, so each call gives equal values.
inline sdb::Test TypicalTest() {
    sdb::SpecialTest special;
    special.setTestType(sdb::TESTTYPE_SPECIALTEST);
    sdb::ResultList results;
    for (int i = 0; i < 3; ++i) {
        sdb::ResultType type;
        type.setOldID(Numbered("RES-OLD-", i));
        type.setShortDescription(Numbered("Measured drum current, channel ", i));
        type.setTabName("Measurements");
        type.setPositionOnTab(i);
        sdb::Result result;
        result.setId(Numbered("RESULT-ID-", i));
        result.setResultType(type);
        result.setNumericValue(sdb::NumericValue("0", "1500", 750));
        // Only the last result carries enums, ENUM-VAL-20 to 22, beside its numeric value.
        if (i == 2) {
            result.setEnumList(ThreeEnums(i));
        }
        results.push_back(result);
    }
    special.setResultList(results);
    sdb::StartInfoType start;
    start.setId("START-INFO-DRUM");
    start.setNumericValue(sdb::NumericValue("1", "10", 3));
    special.setStartInfo(start);
    sdb::Interaction adjust;
    adjust.setId("INTERACTION-ADJUST");
    adjust.setShortDescription("Enter the new drum current offset");
    adjust.setNumericValue(sdb::NumericValue("-100", "100", 0));
    // The first interaction has a numeric value, this one an enum list and a string value, so the
    // pair covers all three kinds.
    sdb::Interaction confirm;
    confirm.setId("INTERACTION-CONFIRM");
    confirm.setShortDescription("Confirm that the drum was cleaned");
    confirm.setEnumList(ThreeEnums(7));
    confirm.setStringValue(sdb::StringValue("Type the cleaning batch number"));
    special.setInteractionList({adjust, confirm});
    // The arguments 2, 7 and 8 keep the enum values of results, interaction and next action
    // distinct within one Test.
    special.setNextAction(sdb::NextAction(ThreeEnums(8)));

    sdb::Test test;
    test.setTechnicalMri("MRI.ENGINE.DRUM.CURRENT");
    test.setServiceMri("S.3.4.1");
    test.setId("TEST-DRUM-CURRENT");
    test.setResourceType("DrumUnit");
    // The type is set on the Test as well as on the SpecialTest inside it; keep the two equal when
    // changing either.
    test.setTestType(sdb::TESTTYPE_SPECIALTEST);
    test.setCsn("CSN-2000001");
    test.setOldId("OLD-TEST-17");
    test.setPrecondition(sdb::PRECONDITION_MACHINE_WARM_AND_SDS_MODE);
    test.setServiceName("Drum current calibration");
    test.setName("Drum current");
    test.setScope(sdb::SCOPE_SERVICE);
    test.setLongDescription("Measures the drum current and lets the engineer adjust it");
    test.setRecordStatus(sdb::RECORDSTATUS_APPROVED);
    test.setSpecialTest(special);
    test.setWarningMessage("Keep the front cover closed");
    test.setTestCapsule("capsule-drum-current");
    test.setPossibleMris({sdb::MriTuple("MRI.ENGINE.DRUM", "S.3.4")});
    return test;
}

// Mostly flat, unlike the Test: the only nested records are the DravinErrorCode and the
// UsageCounter, and there are no lists.
inline sdb::Error TypicalError() {
    sdb::Error error;
    error.setTechnicalMri("MRI.ENGINE.PAPERPATH.TRAY2");
    error.setServiceMri("S.9.2.4");
    error.setId("ERROR-PAPER-JAM-T2");
    error.setResourceType("PaperInput");
    error.setCsn("CSN-3000042");
    error.setDravinCode(sdb::DravinErrorCode("MAIN-0042", "SUB-0007", "PAPERPATH"));
    error.setOldId("OLD-ERR-42");
    error.setName("Paper jam at tray 2");
    error.setServiceName("Paper jam tray 2 exit sensor");
    error.setLongDescription("The sheet did not reach the exit sensor of tray 2 in time");
    error.setRecordStatus(sdb::RECORDSTATUS_APPROVED);
    error.setPaperPathInfo("tray 2, exit sensor S12");
    error.setUsageCounterThreshold(500);
    error.setPromotable(true);
    error.setPromotionThreshold(3);
    error.setCleanJob(false);
    error.setUnitReconditionAction(sdb::UNITRECONDITIONACTION_CHECK_FOR_MISSINGSHEET);
    error.setUnitStopType(sdb::UNITSTOPTYPE_CORRECT_STOP);
    error.setRecoveryType(sdb::RECOVERYTYPE_ORE);
    error.setClassification(sdb::CLASSIFICATION_OPERATOR);
    error.setUsageCounter(sdb::UsageCounter("EI-COUNTER-JAMS-T2", "PaperInput"));
    error.setPossibleErrorCause("Worn pick-up roller");
    return error;
}

}  // namespace specdbi_bench
