// End to end with an eSCL client this project did not write: Debian's sane-airscan, loaded by
// a small front end on the public scanner-access API (airscan_client), in a namespace of its
// own that finds the server by mDNS across a veth pair; each namespace has its own D-Bus and
// avahi daemon (netns_pair.sh). `ktscan serve --simulate` runs on the driver's virtual clock,
// so every image is judged exactly against the virtual scanner's ground truth. Root only (CI
// runs as root); elsewhere the tests say why they are skipped.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "run_tool.h"
#include "truth_match.h"

namespace {

using cli_test::Area;
using cli_test::Child;
using cli_test::Mode;

const std::string kTool = KTSCAN_VIRTUAL_CLOCK_BIN;
const std::string kClient = AIRSCAN_CLIENT_BIN;
const std::string kPair = NETNS_PAIR_SCRIPT;
const std::string kBackend = "/usr/lib/x86_64-linux-gnu/sane/libsane-airscan.so.1";

class AirscanTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || access(kBackend.c_str(), R_OK) != 0) return;
        dir_ = cli_test::MakeTempDir("serve-airscan");
        cli_test::RunResult up = cli_test::Run("/bin/bash", {kPair, "up", dir_}, {});
        if (up.status != 0) {
            setup_error_ = "netns_pair.sh up failed: " + up.err;
            return;
        }
        ready_ = true;
        // sane-airscan's configuration: mDNS discovery only.
        cli_test::Run("/bin/sh",
                      {"-c", "mkdir -p " + dir_ +
                                 "/sane && printf '[options]\\ndiscovery = "
                                 "enable\\nws-discovery = off\\n[debug]\\ntrace = " +
                                 dir_ + "/trace\\n' > " + dir_ + "/sane/airscan.conf"},
                      {});
    }
    static void TearDownTestSuite() {
        if (dir_.empty()) return;
        cli_test::Run("/bin/bash", {kPair, "down", dir_}, {});
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces (CI runs as root)";
        if (access(kBackend.c_str(), R_OK) != 0) GTEST_SKIP() << kBackend << " is not installed";
        ASSERT_TRUE(ready_) << setup_error_;
    }

    // `ktscan serve` in the server's namespace, advertised under `name`.
    static std::unique_ptr<Child> Serve(const std::string& name,
                                        const std::vector<std::string>& extra) {
        std::vector<std::string> args = {kPair,
                                         "run",
                                         dir_,
                                         "server",
                                         "env",
                                         "TMPDIR=" + dir_,
                                         "XDG_STATE_HOME=" + dir_ + "/state",
                                         kTool,
                                         "serve",
                                         "--simulate",
                                         "--name",
                                         name,
                                         "--job-timeout",
                                         "10"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Child>("/bin/bash", args, cli_test::RunOptions{});
    }

    // Scans with sane-airscan from the client's namespace; the area in 1/600 inch.
    static cli_test::RunResult Scan(const std::string& name, const char* mode, int dpi, Area a,
                                    const std::string& out) {
        auto mm = [](int units) { return std::to_string(units * 25.4 / 600.0); };
        return cli_test::Run(
            "/bin/bash",
            {kPair, "run", dir_, "client", "env", "SANE_CONFIG_DIR=" + dir_ + "/sane", kClient,
             kBackend, name, mode, std::to_string(dpi), mm(a.left), mm(a.top), mm(a.width),
             mm(a.height), out},
            {});
    }

    static std::string dir_;
    static bool ready_;
    static std::string setup_error_;
};
std::string AirscanTest::dir_;
bool AirscanTest::ready_ = false;
std::string AirscanTest::setup_error_;

constexpr Area kRegion{304, 600, 1200, 904};  // on whole 75-dpi pixels

// Discovered by mDNS, every mode sane-airscan offers (colour and gray: it has no line art) in
// each format it reads (the server offers one at a time), at two resolutions and one region,
// each image on the ground truth. Line art and PDF are judged in the loopback tests.
TEST_F(AirscanTest, DiscoversTheServerAndScansEveryModeAndFormat) {
    struct ModeCase {
        const char* sane;
        Mode mode;
    };
    const ModeCase modes[] = {{"Color", Mode::Color}, {"Gray", Mode::Gray}};
    for (const char* format : {"png", "jpeg"}) {
        const std::string name = std::string("ktscan e2e ") + format;
        auto server = Serve(name, {"--formats", format});
        ASSERT_TRUE(server->WaitForText("advertised as", 60)) << server->ErrSoFar();
        for (int dpi : {75, 150})
            for (const ModeCase& m : modes) {
                SCOPED_TRACE(std::string(format) + " " + m.sane + " " + std::to_string(dpi));
                const std::string out = dir_ + "/scan.pnm";
                cli_test::RunResult r = Scan(name, m.sane, dpi, kRegion, out);
                ASSERT_EQ(r.status, 0)
                    << r.err << "\n"
                    << server->ErrSoFar() << "\n"
                    << cli_test::Run("/usr/bin/tail",
                                     {"-n", "60", dir_ + "/trace/airscan_client-" + name + ".log"},
                                     {})
                           .out;
                cli_test::Picture pic = cli_test::ReadPnm(out);
                ASSERT_TRUE(pic.error.empty()) << pic.error;
                EXPECT_EQ(pic.width, uint32_t(kRegion.width * dpi / 600));
                EXPECT_EQ(pic.height, uint32_t(kRegion.height * dpi / 600));
                cli_test::ExpectMatchesTruth(pic, m.mode, kRegion, dpi, cli_test::Clock::Virtual,
                                             29);
            }
        server->Signal(SIGTERM);
        EXPECT_EQ(server->Wait(60).status, 0);
    }
}

// A second server under a name already on the network takes the next free one, and the client
// sees both.
TEST_F(AirscanTest, ANameTakenOnTheNetworkGetsTheNextFreeOne) {
    auto first = Serve("ktscan twin", {});
    ASSERT_TRUE(first->WaitForText("advertised as", 60)) << first->ErrSoFar();
    auto second = Serve("ktscan twin", {"--listen", ":8091"});
    ASSERT_TRUE(second->WaitForText("is taken on the network", 60)) << second->ErrSoFar();
    ASSERT_TRUE(second->WaitForText("advertised as \"ktscan twin #2\"", 60)) << second->ErrSoFar();
    const std::string out = dir_ + "/twin.pnm";
    cli_test::RunResult r = Scan("ktscan twin #2", "Gray", 75, kRegion, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(":ktscan twin (eSCL ktscan twin)"), std::string::npos) << r.err;
    cli_test::Picture pic = cli_test::ReadPnm(out);
    ASSERT_TRUE(pic.error.empty()) << pic.error;
    cli_test::ExpectMatchesTruth(pic, Mode::Gray, kRegion, 75, cli_test::Clock::Virtual, 29);
    for (auto* s : {first.get(), second.get()}) {
        s->Signal(SIGTERM);
        EXPECT_EQ(s->Wait(60).status, 0);
    }
}

}  // namespace

namespace {

// A client from outside the server's own subnets gets 403 and nothing else, until
// --allow-from names its network.
TEST_F(AirscanTest, OnlyTheOwnNetworkIsAnsweredUnlessAllowed) {
    const std::string id = cli_test::Run("/bin/cat", {dir_ + "/id"}, {}).out.substr(0, 3);
    const std::string n = std::to_string(std::stoi(id));
    // The client gets a second address in a network of its own, which the server reaches on
    // the link without having it as a subnet.
    auto in = [&](const char* host, std::vector<std::string> cmd) {
        std::vector<std::string> args = {kPair, "run", dir_, host};
        args.insert(args.end(), cmd.begin(), cmd.end());
        return cli_test::Run("/bin/bash", args, {});
    };
    in("client", {"ip", "addr", "add", "192.0.2.2/32", "dev", "vktcli" + n});
    in("client",
       {"ip", "route", "add", "10.77." + n + ".1/32", "dev", "vktcli" + n, "src", "192.0.2.2"});
    in("server", {"ip", "route", "add", "192.0.2.2/32", "dev", "vktsrv" + n});
    const std::string url = "http://10.77." + n + ".1:8090/eSCL/ScannerStatus";
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "--allow-from 192.0.2.0/24" : "default");
        std::vector<std::string> extra = {"--no-mdns"};
        if (allowed) extra = {"--no-mdns", "--allow-from", "192.0.2.0/24"};
        auto server = Serve("ktscan access", extra);
        ASSERT_TRUE(server->WaitForText("/eSCL\n", 60)) << server->ErrSoFar();
        cli_test::RunResult r =
            in("client", {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url});
        EXPECT_EQ(r.out, allowed ? "200" : "403") << r.err;
        server->Signal(SIGTERM);
        EXPECT_EQ(server->Wait(60).status, 0);
    }
}

}  // namespace

namespace {

// What clients read from the advertisement (avahi-browse in the client's namespace): the TXT
// keys, txtvers first, and with --tls the HTTPS service beside the plain one.
TEST_F(AirscanTest, AdvertisesTheTxtKeysClientsRead) {
    cli_test::RunResult made =
        cli_test::Run("/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                       "/CN=ktscan", "-keyout", dir_ + "/key.pem", "-out", dir_ + "/cert.pem"},
                      {});
    ASSERT_EQ(made.status, 0) << made.err;
    auto server = Serve("ktscan txt", {"--tls", dir_ + "/cert.pem", dir_ + "/key.pem"});
    ASSERT_TRUE(server->WaitForText("advertised as", 60)) << server->ErrSoFar();
    struct Service {
        const char* type;
        const char* port;
    };
    for (const Service& service :
         {Service{"_uscan._tcp", "8090"}, Service{"_uscans._tcp", "8443"}}) {
        const char* type = service.type;
        SCOPED_TRACE(type);
        cli_test::RunResult r = cli_test::Run(
            "/bin/bash", {kPair, "run", dir_, "client", "avahi-browse", "-rpt", type}, {});
        std::string line;
        for (size_t at = 0; at < r.out.size();) {
            const size_t end = r.out.find('\n', at);
            const std::string l = r.out.substr(at, end - at);
            if (l.rfind("=;", 0) == 0 && l.find("ktscan\\032txt") != std::string::npos) line = l;
            at = end == std::string::npos ? r.out.size() : end + 1;
        }
        ASSERT_FALSE(line.empty()) << r.out << r.err;
        EXPECT_NE(line.find(std::string(";") + service.port + ";"), std::string::npos) << line;
        for (const char* key : {"\"vers=2.63\"", "\"rs=eSCL\"", "\"ty=BRIXA KT-30872P\"",
                                "\"uuid=", "\"pdl=image/jpeg,image/png,application/pdf\"",
                                "\"cs=color,grayscale,binary\"", "\"is=platen\"", "\"duplex=F\"",
                                "\"note=\"", "\"adminurl=http://", "\"representation=http://"})
            EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
        EXPECT_NE(line.find(":8090/eSCL/icon.png\""), std::string::npos) << line;
        // avahi-browse lists a record's strings last to first: txtvers, first on the wire,
        // comes last.
        EXPECT_EQ(line.substr(line.size() - 11), "\"txtvers=1\"") << line;
    }
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(60).status, 0);
}

}  // namespace
