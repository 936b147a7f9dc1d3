// The built library as a host sees it: it loads with dlopen, runs process attach, resolves
// every function the public header declares, and exports nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

std::set<std::string> HeaderNames() {
    std::ifstream in(KTSCAN_HEADER);
    std::set<std::string> names;
    std::regex decl(R"(^KTSCAN_API\s+\w+\s+(\w+)\s*\()");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, decl)) names.insert(m[1]);
    }
    return names;
}

std::set<std::string> ExportedNames() {
    std::string cmd = std::string("nm -D --defined-only ") + KTSCAN_LIBRARY;
    std::set<std::string> names;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) != 3) continue;
        if (std::string(type) == "A") continue;  // the version node itself
        std::string n = name;
        n = n.substr(0, n.find('@'));
        names.insert(n);
    }
    pclose(p);
    return names;
}

TEST(ExportedNames, LibraryExportsExactlyTheHeadersFunctions) {
    std::set<std::string> declared = HeaderNames();
    ASSERT_GT(declared.size(), 10u);
    EXPECT_EQ(ExportedNames(), declared);

    void* lib = dlopen(KTSCAN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const std::string& n : declared) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
    auto dll_main = reinterpret_cast<int32_t (*)(void*, uint32_t, void*)>(dlsym(lib, "DllMain"));
    ASSERT_NE(dll_main, nullptr);
    EXPECT_EQ(dll_main(nullptr, 1, nullptr), 0);
    auto status = reinterpret_cast<int32_t (*)(uint8_t*)>(dlsym(lib, "GetScannerStatus"));
    auto find = reinterpret_cast<int32_t (*)(const char*)>(dlsym(lib, "FindScannerEx"));
    EXPECT_EQ(find("/nonexistent/ktscan"), 0);
    uint8_t code = 0;
    EXPECT_EQ(status(&code), 1);
    EXPECT_EQ(code, 1);
    dlclose(lib);
}

}  // namespace
