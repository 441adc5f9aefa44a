// The fixed contents of the demo database.
//
// MRIs: technical MRIs start with "10" (the engine's own numbering), service MRIs
// with "1" (the service tree a service tool shows). Each resource owns one
// branch of both: the fuser is 10.2 / 1.1, paper input 10.3 / 1.2, the drum unit
// 10.4 / 1.3.
#include "specdb_server/database.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace specdb_demo {
namespace {

using namespace specdbi;

// ---- Engine-information items ------------------------------------------------

EiItem FuserTemperatureSetPoint() {
    EiItem item;
    item.setTechnicalMri("10.2.1");
    item.setServiceMri("1.1.1");
    item.setId("FUS_TEMP_SET");
    item.setOldId("P0412");
    item.setName("Fuser temperature set point");
    item.setInfoType(INFOTYPE_PARAMETER);
    item.setResourceType("FUSER");
    item.setLongDescription("Target temperature of the fuser roller while printing, in degrees C.");
    item.setUpdatePolicy(UPDATEPOLICY_STOP_RUN);
    item.setDirection(DIRECTION_CONTROLLER_TO_ENGINE);
    item.setCsn("CSN-1001");
    item.setSdsEditInfo(SdsEditInfo(SCOPE_SERVICE, false, 4120, "degC", "ST_FUSER_WARMUP"));
    item.setEiDataList(
        {EiData("FUS_TEMP_SET", std::nullopt, NumericValue("150", "210", 185), std::nullopt)});
    item.setPartInfo(PartInfo("Fuser unit", "FU-2031"));
    item.setValue("185");
    item.setPossibleMris({MriTuple("10.2.1", "1.1.1")});
    return item;
}

// Kept for old engine firmware; only R&D may still see or change it.
EiItem FuserStandbyTemperature() {
    EiItem item;
    item.setTechnicalMri("10.2.2");
    item.setServiceMri("1.1.2");
    item.setId("FUS_STANDBY_TEMP");
    item.setOldId("P0413");
    item.setName("Fuser standby temperature");
    item.setInfoType(INFOTYPE_PARAMETER);
    item.setResourceType("FUSER");
    item.setLongDescription("Fuser temperature kept in standby, in degrees C.");
    item.setRecordStatus(RECORDSTATUS_OBSOLETE);
    item.setUpdatePolicy(UPDATEPOLICY_IMMEDIATE);
    item.setDirection(DIRECTION_CONTROLLER_TO_ENGINE);
    item.setCsn("CSN-1003");
    item.setSdsEditInfo(SdsEditInfo(SCOPE_RD, std::nullopt, 4122, "degC", std::nullopt));
    item.setEiDataList(
        {EiData("FUS_STANDBY_TEMP", std::nullopt, NumericValue("80", "160", 120), std::nullopt)});
    item.setPartInfo(PartInfo("Fuser unit", "FU-2031"));
    item.setValue("120");
    return item;
}

EiItem Tray1MediaType() {
    EiItem item;
    item.setTechnicalMri("10.3.1");
    item.setServiceMri("1.2.1");
    item.setId("TRAY1_MEDIA");
    item.setOldId("P0201");
    item.setName("Tray 1 media type");
    item.setInfoType(INFOTYPE_PARAMETER);
    item.setResourceType("TRAY");
    item.setLongDescription("Media loaded in tray 1; selects the fuser and transfer settings.");
    item.setUpdatePolicy(UPDATEPOLICY_IMMEDIATE);
    item.setDirection(DIRECTION_BI_DIRECTIONAL);
    item.setCsn("CSN-1002");
    // The key operator may change it: the lowest scope, no unit, no test needed.
    item.setSdsEditInfo(SdsEditInfo(SCOPE_EKOM, std::nullopt, 4121, std::nullopt, std::nullopt));
    item.setEiDataList({EiData("TRAY1_MEDIA", 1, NumericValue("0", "2", 0),
                               EnumList{SpecDbEnum("0", "M_PLAIN", "Plain paper"),
                                        SpecDbEnum("1", "M_COATED", "Coated paper"),
                                        SpecDbEnum("2", "M_TRANSP", "Transparency")})});
    item.setPartInfo(PartInfo("Paper input module", "PI-1107"));
    item.setValue("0");
    item.setPossibleMris({MriTuple("10.3.1", "1.2.1"), MriTuple("10.3.1", "1.2.9")});
    return item;
}

EiItem FuserPageCounter() {
    EiItem item;
    item.setTechnicalMri("10.2.7");
    item.setServiceMri("1.1.7");
    item.setId("FUS_PAGES");
    item.setName("Fuser page counter");
    item.setInfoType(INFOTYPE_USAGE_COUNTER);
    item.setResourceType("FUSER");
    item.setLongDescription("Pages fused since the fuser unit was installed.");
    item.setUpdatePolicy(UPDATEPOLICY_ONE_MINUTE);
    item.setDirection(DIRECTION_ENGINE_TO_CONTROLLER);
    item.setCsn("CSN-2001");
    item.setSdsEditInfo(SdsEditInfo(SCOPE_SERVICE, true, 4130, "pages", std::nullopt));
    item.setEiDataList(
        {EiData("FUS_PAGES", std::nullopt, NumericValue("0", "2147483647", 0), std::nullopt)});
    item.setPartInfo(PartInfo("Fuser unit", "FU-2031"));
    item.setValue("1284410");
    return item;
}

EiItem Tray1FeedCounter() {
    EiItem item;
    item.setTechnicalMri("10.3.7");
    item.setServiceMri("1.2.7");
    item.setId("TRAY1_FEEDS");
    item.setName("Tray 1 feed counter");
    item.setInfoType(INFOTYPE_USAGE_COUNTER);
    item.setResourceType("TRAY");
    item.setLongDescription("Sheets fed from tray 1 since the pick-up roller was replaced.");
    item.setUpdatePolicy(UPDATEPOLICY_ONE_MINUTE);
    item.setDirection(DIRECTION_ENGINE_TO_CONTROLLER);
    item.setCsn("CSN-2003");
    item.setSdsEditInfo(SdsEditInfo(SCOPE_SERVICE, true, 4132, "sheets", std::nullopt));
    item.setEiDataList(
        {EiData("TRAY1_FEEDS", std::nullopt, NumericValue("0", "2147483647", 0), std::nullopt)});
    item.setPartInfo(PartInfo("Paper input module", "PI-1107"));
    item.setValue("40213");
    return item;
}

// A maintenance counter with two data elements: the count and the interval at
// which the drum is due; resetting it is allowed after a cleaning test.
EiItem DrumMaintenanceCounter() {
    EiItem item;
    item.setTechnicalMri("10.4.3");
    item.setServiceMri("1.3.3");
    item.setId("DRUM_LIFE");
    item.setName("Drum maintenance counter");
    item.setInfoType(INFOTYPE_MAINTENANCE_COUNTER);
    item.setResourceType("DRUM");
    item.setLongDescription("Pages printed since the last drum maintenance, and the interval.");
    item.setUpdatePolicy(UPDATEPOLICY_DELIVER);
    item.setDirection(DIRECTION_BI_DIRECTIONAL);
    item.setCsn("CSN-2002");
    item.setSdsEditInfo(SdsEditInfo(SCOPE_ML, false, 4131, "pages", "ST_DRUM_CLEAN"));
    item.setEiDataList(
        {EiData("DRUM_LIFE_COUNT", 0, NumericValue("0", "2147483647", 0), std::nullopt),
         EiData("DRUM_LIFE_INTERVAL", 1, NumericValue("10000", "500000", 100000), std::nullopt)});
    item.setPartInfo(PartInfo("Drum unit", "DR-3300"));
    item.setValue("86530");
    return item;
}

// A textual item: read-only information with no edit information and no place
// among the tree's node types.
EiItem EngineFirmwareVersion() {
    EiItem item;
    item.setTechnicalMri("10.9");
    item.setServiceMri("1.9");
    item.setId("ENG_FW_VERSION");
    item.setName("Engine firmware version");
    item.setInfoType(INFOTYPE_TEXTUAL);
    item.setResourceType("ENGINE");
    item.setLongDescription("Version of the firmware running on the engine controller.");
    item.setDirection(DIRECTION_ENGINE_TO_CONTROLLER);
    item.setCsn("CSN-3001");
    item.setPartInfo(PartInfo("Engine controller", "EC-0001"));
    item.setValue("E-4.12.3");
    return item;
}

// ---- Service tests -------------------------------------------------------------

Test Tray1PaperSensorTest() {
    Test test;
    test.setTechnicalMri("10.3.20");
    test.setServiceMri("1.2.20");
    test.setId("IT_TRAY1_PAPER");
    test.setResourceType("TRAY");
    test.setTestType(TESTTYPE_INPUTTEST);
    test.setCsn("CSN-5001");
    test.setOldId("I101");
    test.setPrecondition(PRECONDITION_MACHINE_ON_AND_SDS_MODE);
    test.setServiceName("Tray 1 paper sensor");
    test.setName("Tray 1 paper present sensor");
    test.setScope(SCOPE_SERVICE);
    test.setLongDescription("Shows whether the paper present sensor of tray 1 detects paper.");
    test.setInputTest(
        InputTest("B301 tray 1 paper sensor", false, "Paper present", "No paper", "X12.4"));
    test.setTestCapsule("tc_input_sensor");
    test.setPossibleMris({MriTuple("10.3.20", "1.2.20")});
    return test;
}

Test FuserFanTest() {
    Test test;
    test.setTechnicalMri("10.2.30");
    test.setServiceMri("1.1.30");
    test.setId("OT_FUSER_FAN");
    test.setResourceType("FUSER");
    test.setTestType(TESTTYPE_OUTPUTTEST);
    test.setCsn("CSN-5002");
    test.setOldId("O207");
    test.setPrecondition(PRECONDITION_MACHINE_COLD_AND_SDS_MODE);
    test.setServiceName("Fuser cooling fan");
    test.setName("Fuser cooling fan output test");
    test.setScope(SCOPE_SERVICE);
    test.setLongDescription("Runs the fuser cooling fan and reads back its tacho signal.");
    test.setOutputTest(OutputTest("M210 fuser cooling fan", "Running", "Stopped", 100,
                                  MAXONKIND_MACHINELIMITED, 30, "X20.1", "X20.2", "X20.3"));
    test.setWarningMessage("Keep the rear cover closed while the fan runs.");
    test.setTestCapsule("tc_output_motor");
    test.setPossibleMris({MriTuple("10.2.30", "1.1.30")});
    return test;
}

// A special test: the operator starts it with a number of cycles, answers two
// interactions, reads two results and chooses what to do next.
Test DrumCleaningTest() {
    const EnumList outcome{SpecDbEnum("0", "R_OK", "Drum clean"),
                           SpecDbEnum("1", "R_RETRY", "Cleaning incomplete")};
    const EnumList yesNo{SpecDbEnum("0", "YES", "Mounted"), SpecDbEnum("1", "NO", "Not mounted")};

    SpecialTest special;
    special.setTestType(TESTTYPE_SPECIALTEST);
    special.setResultList(
        {Result("cleaning_cycles", ResultType("R7", "Cycles run", "Drum", 1),
                NumericValue("0", "20", 0), std::nullopt),
         Result("outcome", ResultType(std::nullopt, "Outcome", "Drum", 2), std::nullopt, outcome)});
    special.setStartInfo(StartInfoType("cycles", NumericValue("1", "10", 3), std::nullopt));
    special.setInteractionList(
        {Interaction("confirm_blade", "Confirm that the cleaning blade is mounted", std::nullopt,
                     yesNo, std::nullopt),
         Interaction("operator_note", "Note for the service log", std::nullopt, std::nullopt,
                     StringValue("Free text, at most 80 characters"))});
    special.setNextAction(NextAction(
        {SpecDbEnum("0", "REPEAT", "Repeat the cleaning"), SpecDbEnum("1", "DONE", "Finish")}));

    Test test;
    test.setTechnicalMri("10.4.40");
    test.setServiceMri("1.3.40");
    test.setId("ST_DRUM_CLEAN");
    test.setResourceType("DRUM");
    test.setTestType(TESTTYPE_SPECIALTEST);
    test.setCsn("CSN-5003");
    test.setOldId("S311");
    test.setPrecondition(PRECONDITION_FUNCTION_GROUP_COLD_AND_SDS_MODE);
    test.setServiceName("Drum cleaning");
    test.setName("Drum cleaning cycle");
    test.setScope(SCOPE_ML);
    test.setLongDescription("Runs cleaning cycles of the drum blade and reports the outcome.");
    test.setSpecialTest(special);
    test.setWarningMessage("Remove the toner waste bottle before starting.");
    test.setTestCapsule("tc_special_drum");
    test.setPossibleMris({MriTuple("10.4.40", "1.3.40")});
    return test;
}

// An adjustment test without detail records, reserved for R&D.
Test FuserTemperatureAdjustment() {
    Test test;
    test.setTechnicalMri("10.2.41");
    test.setServiceMri("1.1.41");
    test.setId("AT_FUSER_TEMP");
    test.setResourceType("FUSER");
    test.setTestType(TESTTYPE_ADJUSTMENTTEST);
    test.setCsn("CSN-5004");
    test.setPrecondition(PRECONDITION_FUNCTION_GROUP_WARM_AND_SDS_MODE);
    test.setServiceName("Fuser temperature calibration");
    test.setName("Fuser temperature sensor calibration");
    test.setScope(SCOPE_RD);
    test.setLongDescription("Calibrates the fuser thermistor against a reference probe.");
    test.setTestCapsule("tc_adjust_fuser");
    return test;
}

// ---- Errors ----------------------------------------------------------------------

Error DrumNeedsCleaning() {
    Error error;
    error.setTechnicalMri("10.4.52");
    error.setServiceMri("1.3.52");
    error.setId("E_DRUM_DIRTY");
    error.setResourceType("DRUM");
    error.setCsn("CSN-7002");
    error.setDravinCode(DravinErrorCode("45", "10", "DR"));
    error.setOldId("E4510");
    error.setName("Drum needs cleaning");
    error.setServiceName("Drum surface contaminated");
    error.setLongDescription("Print density sensors see toner on the drum outside the image area.");
    error.setUsageCounterThreshold(1000);
    error.setPromotable(true);
    error.setPromotionThreshold(2);
    error.setCleanJob(false);
    error.setUnitReconditionAction(UNITRECONDITIONACTION_DRUM_CLEANING_DONE);
    error.setUnitStopType(UNITSTOPTYPE_NO_STOP);
    error.setRecoveryType(RECOVERYTYPE_MRE);
    error.setClassification(CLASSIFICATION_HARDWARE);
    error.setUsageCounter(UsageCounter("DRUM_LIFE", "DRUM"));
    return error;
}

Error FuserOverTemperature() {
    Error error;
    error.setTechnicalMri("10.2.50");
    error.setServiceMri("1.1.50");
    error.setId("E_FUSER_OVERTEMP");
    error.setResourceType("FUSER");
    error.setCsn("CSN-7003");
    error.setDravinCode(DravinErrorCode("31", "02", "FU"));
    error.setOldId("E3102");
    error.setName("Fuser over temperature");
    error.setServiceName("Fuser temperature too high");
    error.setLongDescription(
        "The fuser roller exceeded its maximum temperature; the engine "
        "stopped at once to protect the fuser.");
    error.setUnitStopType(UNITSTOPTYPE_DIRECT_STOP);
    error.setRecoveryType(RECOVERYTYPE_FE);
    error.setClassification(CLASSIFICATION_HARDWARE);
    error.setUsageCounter(UsageCounter("FUS_PAGES", "FUSER"));
    return error;
}

Error Tray1PaperJam() {
    Error error;
    error.setTechnicalMri("10.3.51");
    error.setServiceMri("1.2.51");
    error.setId("E_TRAY1_JAM");
    error.setResourceType("TRAY");
    error.setCsn("CSN-7001");
    error.setDravinCode(DravinErrorCode("12", "01", "PI"));
    error.setOldId("E1201");
    error.setName("Paper jam at tray 1");
    error.setServiceName("Tray 1 feed jam");
    error.setLongDescription("A sheet from tray 1 did not reach the registration sensor in time.");
    error.setPaperPathInfo("Tray 1 to registration");
    error.setUsageCounterThreshold(5);
    error.setPromotable(true);
    error.setPromotionThreshold(3);
    error.setCleanJob(true);
    error.setUnitReconditionAction(UNITRECONDITIONACTION_CHECK_FOR_MISSINGSHEET);
    error.setUnitStopType(UNITSTOPTYPE_CORRECT_STOP);
    error.setRecoveryType(RECOVERYTYPE_ORE);
    error.setClassification(CLASSIFICATION_OPERATOR);
    error.setUsageCounter(UsageCounter("TRAY1_FEEDS", "TRAY"));
    // The record holds the cause as a text; the enumeration names the known ones.
    error.setPossibleErrorCause(
        ToString<PossibleErrorCause>(POSSIBLEERRORCAUSE_INVALID_MEDIA_LOADED_TRAY1));
    return error;
}

}  // namespace

SpecDatabase MakeDemoDatabase() {
    SpecDatabase db;
    db.resources = {
        {"10", "1", "ENGINE", "Print engine"},
        {"10.2", "1.1", "FUSER", "Fuser"},
        {"10.3", "1.2", "PAPER_INPUT", "Paper input"},
        {"10.4", "1.3", "DRUM", "Drum unit"},
    };
    db.items = {FuserTemperatureSetPoint(), FuserStandbyTemperature(), Tray1MediaType(),
                FuserPageCounter(),         Tray1FeedCounter(),        DrumMaintenanceCounter(),
                EngineFirmwareVersion()};
    db.tests = {Tray1PaperSensorTest(), FuserFanTest(), DrumCleaningTest(),
                FuserTemperatureAdjustment()};
    db.errors = {DrumNeedsCleaning(), FuserOverTemperature(), Tray1PaperJam()};
    return db;
}

}  // namespace specdb_demo

// ---- The database file -------------------------------------------------------------

namespace specdb_demo {
namespace {

// The demo's files are a few kilobytes; anything near this is not one.
constexpr std::uintmax_t kMaxFileBytes = 16 * 1024 * 1024;

constexpr const char* kResourceFields[] = {"technical_mri", "service_mri", "id", "service_name"};
constexpr const char* kTopLevel[] = {"resources", "items", "tests", "errors"};

[[noreturn]] void Fail(const std::string& path, const std::string& where,
                       const std::string& reason) {
    throw DatabaseError(path + ": " + (where.empty() ? "" : where + ": ") + reason);
}

// "items" and "[2].csn" give "items[2].csn".
std::string Join(const std::string& key, const std::string& inner) {
    if (inner.empty()) {
        return key;
    }
    return key + (inner.front() == '[' ? "" : ".") + inner;
}

template <class T>
T Read(const std::string& path, const specdbi::Json& document, const char* key) {
    try {
        return specdbi::FromJson<T>(document.at(key));
    } catch (const specdbi::JsonError& e) {
        Fail(path, Join(key, e.path()), e.reason());
    }
}

std::vector<Resource> ReadResources(const std::string& path, const specdbi::Json& list) {
    if (!list.is_array()) {
        Fail(path, "resources", std::string("expected array, got ") + list.type_name());
    }
    std::vector<Resource> resources;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = "resources[" + std::to_string(i) + "]";
        const specdbi::Json& entry = list[i];
        if (!entry.is_object()) {
            Fail(path, at, std::string("expected object, got ") + entry.type_name());
        }
        for (const auto& item : entry.items()) {
            if (std::find(std::begin(kResourceFields), std::end(kResourceFields), item.key()) ==
                std::end(kResourceFields)) {
                Fail(path, at + "." + item.key(), "not a field of a resource");
            }
        }
        std::string values[4];
        for (std::size_t f = 0; f < 4; ++f) {
            const auto it = entry.find(kResourceFields[f]);
            if (it == entry.end()) {
                Fail(path, at + "." + kResourceFields[f],
                     "missing: a required field of a resource");
            }
            if (!it->is_string()) {
                Fail(path, at + "." + kResourceFields[f],
                     std::string("expected string, got ") + it->type_name());
            }
            values[f] = it->get<std::string>();
        }
        resources.push_back({values[0], values[1], values[2], values[3]});
    }
    return resources;
}

}  // namespace

SpecDatabase LoadDatabase(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        Fail(path, "", "cannot be read: " + error.message());
    }
    if (size > kMaxFileBytes) {
        Fail(path, "", "larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Fail(path, "", "cannot be opened");
    }
    specdbi::Json document;
    try {
        document = specdbi::Json::parse(file);
    } catch (const specdbi::Json::parse_error& e) {
        Fail(path, "", std::string("not JSON: ") + e.what());
    }
    if (!document.is_object()) {
        Fail(path, "", std::string("expected an object, got ") + document.type_name());
    }
    for (const auto& item : document.items()) {
        if (std::find(std::begin(kTopLevel), std::end(kTopLevel), item.key()) ==
            std::end(kTopLevel)) {
            Fail(path, item.key(), "not a part of a database");
        }
    }
    for (const char* key : kTopLevel) {
        if (!document.contains(key)) {
            Fail(path, key, "missing: a required part of a database");
        }
    }
    SpecDatabase database;
    database.resources = ReadResources(path, document["resources"]);
    database.items = Read<specdbi::EiItems>(path, document, "items");
    database.tests = Read<specdbi::Tests>(path, document, "tests");
    database.errors = Read<specdbi::Errors>(path, document, "errors");
    return database;
}

specdbi::Json DatabaseJson(const SpecDatabase& database) {
    specdbi::Json resources = specdbi::Json::array();
    for (const Resource& resource : database.resources) {
        resources.push_back({{"technical_mri", resource.technical_mri},
                             {"service_mri", resource.service_mri},
                             {"id", resource.id},
                             {"service_name", resource.service_name}});
    }
    return {{"resources", std::move(resources)},
            {"items", specdbi::ToJson(database.items)},
            {"tests", specdbi::ToJson(database.tests)},
            {"errors", specdbi::ToJson(database.errors)}};
}

}  // namespace specdb_demo
