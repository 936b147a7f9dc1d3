// The built library as a host sees it: it loads with dlopen, runs process attach, resolves
// every function the public header declares, and exports nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Works line by line, so a declaration counts only if everything from KTSCAN_API to the opening
// parenthesis stands on one line, starting at its first column. A header that cannot be opened
// gives an empty set.
std::set<std::string> HeaderNames() {
    std::ifstream in(KTSCAN_HEADER);
    std::set<std::string> names;
    std::regex decl(R"(^KTSCAN_API\s+\w+\s+KTSCAN_CALL\s+(\w+)\s*\()");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, decl)) names.insert(m[1]);
    }
    return names;
}

// Takes the names from the dynamic symbol table as printed by nm, one "address type name" line per
// symbol. If the pipe cannot be opened the set is empty.
std::set<std::string> ExportedNames() {
    std::string cmd = std::string("nm -D --defined-only ") + KTSCAN_LIBRARY;
    std::set<std::string> names;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        // Each scan width is one less than its buffer, leaving room for the terminating null.
        char addr[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) != 3) continue;
        if (std::string(type) == "A") continue;  // the version node itself
        std::string n = name;
        // nm appends a symbol's version after '@': "LampOn@@V1" is cut to "LampOn". Without an
        // '@', find gives npos and the whole name stays.
        n = n.substr(0, n.find('@'));
        names.insert(n);
    }
    pclose(p);
    return names;
}

TEST(ExportedNames, LibraryExportsExactlyTheHeadersFunctions) {
    std::set<std::string> declared = HeaderNames();
    // Without this floor, an unreadable header and a failed nm would give two empty sets that
    // compare equal.
    ASSERT_GT(declared.size(), 10u);
    EXPECT_EQ(ExportedNames(), declared);

    // RTLD_NOW binds every function the library needs at load, so an unresolved one fails here and
    // not at a later call.
    void* lib = dlopen(KTSCAN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const std::string& n : declared) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
    auto dll_main = reinterpret_cast<int32_t (*)(void*, uint32_t, void*)>(dlsym(lib, "DllMain"));
    ASSERT_NE(dll_main, nullptr);
    // Reason 1 is process attach; it runs before the other exports are called.
    EXPECT_EQ(dll_main(nullptr, 1, nullptr), 0);
    auto status = reinterpret_cast<int32_t (*)(uint8_t*)>(dlsym(lib, "GetScannerStatus"));
    auto find = reinterpret_cast<int32_t (*)(const char*)>(dlsym(lib, "FindScannerEx"));
    EXPECT_EQ(find("/nonexistent/ktscan"), 0);
    // Starts at 0, so the 1 expected below must have been written by the call.
    uint8_t code = 0;
    EXPECT_EQ(status(&code), 1);
    EXPECT_EQ(code, 1);
    dlclose(lib);
}

// The export table: 55 names, 40 of them with a '_' twin.
constexpr const char* kPlainNames =
    "DllMain InitializeDriver TerminateDriver ChooseScanner FindScannerEx GetScannerStatus "
    "GetScannerStatusEx ReadRegister WriteRegister InitializeScanner GetScannerAbility "
    "GetScannerAbilityEx GetADFStatus GetADFMode DoPaperFeed GetEOPStatus GetEOPStatusEx "
    "SetSpeedMode SlowDownScanSpeed SpeedUpScanSpeed SetPrintPortMode GetTPUMode SetTPUMode "
    "LampOn LampOff LampOnEx LampOffEx ReadLampOnOffData WriteLampOnOffData "
    "FlatbedTransLightSwitch InitialButton ReadPushButton CheckPushButton ResetPushButton "
    "ResetScanner ResetScannerParameter SetScanParameter GetScanParameter SetScanBlockSizes "
    "GetDataStatus StartScan ReadScan StopScan DoCalibration SetGammaTable GetCalibrationStatus "
    "GetShadingData SetShadingData WriteGammaShadingTable ReadGammaShadingTable "
    "GetLightModulationData SetLightModulationData PCBCheck SelfCheck TestScanner";
// Listed without the '_', which the test adds; each must also be a plain name.
constexpr const char* kTwinnedNames =
    "InitializeDriver TerminateDriver ChooseScanner GetScannerStatus GetScannerStatusEx "
    "InitializeScanner GetScannerAbility GetScannerAbilityEx GetADFStatus DoPaperFeed "
    "GetEOPStatus GetEOPStatusEx SetSpeedMode SlowDownScanSpeed SpeedUpScanSpeed "
    "SetPrintPortMode SetTPUMode LampOn LampOff LampOnEx LampOffEx ReadLampOnOffData "
    "WriteLampOnOffData FlatbedTransLightSwitch InitialButton ReadPushButton CheckPushButton "
    "ResetPushButton ResetScanner ResetScannerParameter SetScanParameter SetScanBlockSizes "
    "StartScan ReadScan StopScan DoCalibration SetGammaTable GetCalibrationStatus "
    "WriteGammaShadingTable ReadGammaShadingTable";
// Exports beyond the original table: which calibration cache file belongs to the scanner in use
// (each scanner has its own), and what a running start-up call is doing (a host's progress).
constexpr const char* kAddedNames = "GetCalibrationCacheFile GetStartupPhase";

// Splits on whitespace. The name lists are joined string literals, so a piece without its trailing
// space would fuse two names into one.
std::vector<std::string> Words(const char* text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

TEST(ExportedNames, HeaderDeclaresExactlyTheExportTable) {
    const std::vector<std::string> plain = Words(kPlainNames), twinned = Words(kTwinnedNames);
    // Counted before the set drops duplicates: a name listed twice in place of another still gives
    // 55 here, but leaves the table below at 94 instead of 55 + 40 = 95.
    ASSERT_EQ(plain.size(), 55u);
    ASSERT_EQ(twinned.size(), 40u);
    std::set<std::string> table(plain.begin(), plain.end());
    for (const std::string& n : twinned) {
        EXPECT_TRUE(table.count(n)) << "a twin without its plain name: " << n;
        table.insert("_" + n);
    }
    ASSERT_EQ(table.size(), 95u);
    // Added after the size check, which covers the plain and twinned names alone.
    for (const std::string& n : Words(kAddedNames)) table.insert(n);
    const std::set<std::string> declared = HeaderNames();
    std::string extra, missing;
    for (const std::string& n : declared)
        if (!table.count(n)) extra += " " + n;
    for (const std::string& n : table)
        if (!declared.count(n)) missing += " " + n;
    EXPECT_TRUE(extra.empty()) << "declared but not in the export table:" << extra;
    EXPECT_TRUE(missing.empty()) << "in the export table but not declared:" << missing;

    // Every plain name is described: a comment on its declaration or right above it (a twin
    // follows its plain name and shares its description).
    std::ifstream in(KTSCAN_HEADER);
    // The name must begin with a letter here, which skips the '_' twins that HeaderNames also
    // collects.
    std::regex decl(R"(^KTSCAN_API\s+\w+\s+KTSCAN_CALL\s+([A-Za-z]\w*)\s*\()");
    std::string line, previous, undescribed;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, decl)) {
            std::string statement = line;
            // A declaration may run over several lines; they are joined up to the semicolon, so a
            // comment between parameters counts too.
            while (statement.find(';') == std::string::npos && std::getline(in, line))
                statement += line;
            const bool above = previous.size() >= 2 && previous.substr(previous.size() - 2) == "*/";
            if (statement.find("/*") == std::string::npos && !above) undescribed += " " + m.str(1);
            previous = statement;
        } else {
            previous = line;
        }
    }
    EXPECT_TRUE(undescribed.empty()) << "declared without a comment:" << undescribed;
}

}  // namespace
