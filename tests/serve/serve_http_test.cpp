// `ktscan serve --simulate` on loopback, as eSCL clients use it: the tool on the driver's
// virtual clock with its embedded virtual scanner, so every page lies exactly on the ground
// truth whatever the machine's load. Each image is decoded by a reader independent of the
// tool's encoders (libpng, Pillow, poppler) and judged against the truth.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pdf_words.h"
#include "run_tool.h"
#include "truth_match.h"

namespace {

using cli_test::Area;
using cli_test::Child;
using cli_test::Clock;
using cli_test::Mode;
using cli_test::Picture;

const std::string kTool = KTSCAN_VIRTUAL_CLOCK_BIN;
const std::string kRealTimeTool = KTSCAN_BIN;
const std::string kDaemon = KTSCAN_SIM_BIN;
const std::string kDecoder = KTSCAN_CLI_SOURCE_DIR "/decode_image.py";

// Removes a test's directory when the test ends.
struct RemovedAtEnd {
    std::string dir;
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// A running `ktscan serve` on a free loopback port.
class Server {
  public:
    // With a `device` (a ktscan-sim daemon's socket), the tool on real time serves it.
    explicit Server(const std::string& dir, std::vector<std::string> extra = {},
                    const std::string& device = "") {
        std::vector<std::string> args = {"serve",     "--simulate",    "--listen", "127.0.0.1:0",
                                         "--no-mdns", "--job-timeout", "3"};
        if (!device.empty()) args.insert(args.erase(args.begin() + 1), {"-d", device});
        args.insert(args.end(), extra.begin(), extra.end());
        cli_test::RunOptions o;
        o.tmpdir = dir;
        child_ = std::make_unique<Child>(device.empty() ? kTool : kRealTimeTool, args, o);
        if (!child_->WaitForText("/eSCL\n", 60)) return;
        std::smatch m;
        const std::string err = child_->ErrSoFar();
        if (std::regex_search(err, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/eSCL)")))
            port_ = std::stoi(m[1]);
    }
    ~Server() {
        if (child_) {
            child_->Signal(SIGTERM);
            child_->Wait(30);
        }
    }
    int Port() const { return port_; }
    Child& Process() { return *child_; }
    httplib::Client Client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60);
        return c;
    }

  private:
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

std::string Settings(const std::string& mode, const std::string& mime, int dpi, Area area600) {
    // The macOS shape: Intent, Version 2.0, pwg:MustHonor attributes.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
<pwg:Version>2.0</pwg:Version><scan:Intent>Document</scan:Intent>
<pwg:ScanRegions pwg:MustHonor="false"><pwg:ScanRegion>
<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>
<pwg:XOffset>)" +
           std::to_string(area600.left / 2) + "</pwg:XOffset><pwg:YOffset>" +
           std::to_string(area600.top / 2) + "</pwg:YOffset><pwg:Width>" +
           std::to_string(area600.width / 2) + "</pwg:Width><pwg:Height>" +
           std::to_string(area600.height / 2) +
           R"(</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>
<pwg:InputSource>Platen</pwg:InputSource>
<scan:DocumentFormatExt pwg:MustHonor="true">)" +
           mime + "</scan:DocumentFormatExt><scan:ColorMode pwg:MustHonor=\"true\">" + mode +
           "</scan:ColorMode><scan:XResolution>" + std::to_string(dpi) +
           "</scan:XResolution><scan:YResolution>" + std::to_string(dpi) +
           "</scan:YResolution></scan:ScanSettings>";
}

// The path part of an absolute URL.
std::string PathOf(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? url : url.substr(slash);
}

struct Posted {
    int status = 0;
    std::string location, body, retry_after;
};

Posted Post(httplib::Client& c, const std::string& xml) {
    Posted p;
    auto r = c.Post("/eSCL/ScanJobs", xml, "text/xml");
    if (!r) return p;
    p.status = r->status;
    p.location = r->get_header_value("Location");
    p.retry_after = r->get_header_value("Retry-After");
    p.body = r->body;
    return p;
}

// The state of `job_path` in the scanner's status ("" when not listed).
std::string JobState(httplib::Client& c, const std::string& job_path) {
    auto r = c.Get("/eSCL/ScannerStatus");
    if (!r || r->status != 200) return "";
    pugi::xml_document doc;
    if (!doc.load_string(r->body.c_str())) return "";
    for (auto j : doc.child("scan:ScannerStatus").child("scan:Jobs").children("scan:JobInfo"))
        if (job_path == j.child_value("pwg:JobUri")) return j.child_value("pwg:JobState");
    return "";
}

// Waits (bounded) until `job_path` reaches `state`.
bool WaitForJobState(httplib::Client& c, const std::string& job_path, const std::string& state,
                     double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (JobState(c, job_path) == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Decodes a page: PNG with libpng, JPEG with Pillow, PDF's image with poppler.
Picture Decode(const std::string& bytes, const std::string& mime, const std::string& dir) {
    Picture p;
    if (mime == "image/png") {
        WriteFile(dir + "/page.png", bytes);
        return cli_test::ReadPng(dir + "/page.png");
    }
    if (mime == "image/jpeg") {
        WriteFile(dir + "/page.jpg", bytes);
        auto r =
            cli_test::Run("/usr/bin/python3", {kDecoder, dir + "/page.jpg", dir + "/page.pnm"}, {});
        if (r.status != 0) {
            p.error = "Pillow: " + r.err;
            return p;
        }
        return cli_test::ReadPnm(dir + "/page.pnm");
    }
    WriteFile(dir + "/page.pdf", bytes);
    auto r = cli_test::Run("/usr/bin/pdfimages", {"-png", dir + "/page.pdf", dir + "/img"}, {});
    if (r.status != 0) {
        p.error = "pdfimages: " + r.err;
        return p;
    }
    return cli_test::ReadPng(dir + "/img-000.png");
}

class ServeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = cli_test::MakeTempDir("serve");
        setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
        server_ = new Server(dir_);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        RemovedAtEnd{dir_};
    }
    void SetUp() override { ASSERT_GT(server_->Port(), 0) << server_->Process().ErrSoFar(); }

    static std::string dir_;
    static Server* server_;
};
std::string ServeTest::dir_;
Server* ServeTest::server_ = nullptr;

// A region on whole 75-dpi pixels (8/600 inch).
constexpr Area kRegion{304, 600, 1200, 904};

TEST_F(ServeTest, EveryModeAndFormatAtTwoResolutionsMatchesTheTruth) {
    struct ModeCase {
        const char* escl;
        Mode mode;
        double min_psnr;
    };
    const ModeCase modes[] = {{"RGB24", Mode::Color, 29},
                              {"Grayscale8", Mode::Gray, 29},
                              {"BlackAndWhite1", Mode::Lineart, 0}};
    const char* formats[] = {"image/png", "image/jpeg", "application/pdf"};
    httplib::Client c = server_->Client();
    for (int dpi : {75, 150})
        for (const ModeCase& m : modes)
            for (const char* mime : formats) {
                SCOPED_TRACE(std::string(m.escl) + " " + mime + " " + std::to_string(dpi));
                const Posted job = Post(c, Settings(m.escl, mime, dpi, kRegion));
                ASSERT_EQ(job.status, 201) << job.body;
                const std::string base = "http://127.0.0.1:" + std::to_string(server_->Port());
                ASSERT_EQ(job.location.rfind(base + "/eSCL/ScanJobs/", 0), 0u) << job.location;
                const std::string path = PathOf(job.location);
                auto info = c.Get(path + "/ScanImageInfo");
                ASSERT_TRUE(info);
                const uint32_t width = uint32_t(kRegion.width * dpi / 600);
                const uint32_t height = uint32_t(kRegion.height * dpi / 600);
                EXPECT_NE(info->body.find("<scan:ActualWidth>" + std::to_string(width) + "<"),
                          std::string::npos)
                    << info->body;
                auto page = c.Get(path + "/NextDocument");
                ASSERT_TRUE(page);
                ASSERT_EQ(page->status, 200) << page->body;
                EXPECT_EQ(page->get_header_value("Content-Type"), mime);
                EXPECT_EQ(page->get_header_value("Transfer-Encoding"), "chunked");
                Picture pic = Decode(page->body, mime, dir_);
                ASSERT_TRUE(pic.error.empty()) << pic.error;
                EXPECT_EQ(pic.width, width);
                EXPECT_EQ(pic.height, height);
                cli_test::ExpectMatchesTruth(pic, m.mode, kRegion, dpi, Clock::Virtual, m.min_psnr);
                auto again = c.Get(path + "/NextDocument");
                ASSERT_TRUE(again);
                EXPECT_EQ(again->status, 404);  // one page per job
                EXPECT_EQ(JobState(c, path), "Completed");
            }
}

// The resolutions made from the scanner's own are offered and scanned: 100 and 200 dpi are an
// exact 3:1 box of 300 and 600, so the chart's truth at that resolution is the truth, and 400 dpi
// the area average of 600; a region off their pixel grid is put on it (whole pixels, the first
// where the grid has it).
TEST_F(ServeTest, MadeResolutionsAreOfferedAndMatchTheResampledTruth) {
    httplib::Client c = server_->Client();
    auto caps = c.Get("/eSCL/ScannerCapabilities");
    ASSERT_TRUE(caps);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(caps->body.c_str()));
    std::vector<int> offered;
    for (auto d : doc.child("scan:ScannerCapabilities")
                      .child("scan:Platen")
                      .child("scan:PlatenInputCaps")
                      .child("scan:SettingProfiles")
                      .child("scan:SettingProfile")
                      .child("scan:SupportedResolutions")
                      .child("scan:DiscreteResolutions")
                      .children("scan:DiscreteResolution")) {
        EXPECT_STREQ(d.child_value("scan:XResolution"), d.child_value("scan:YResolution"));
        offered.push_back(std::atoi(d.child_value("scan:XResolution")));
    }
    EXPECT_EQ(offered, (std::vector<int>{50, 75, 100, 150, 200, 300, 400, 600})) << caps->body;

    struct Case {
        const char* escl;
        Mode mode;
        int dpi;
        Area asked, scanned;  // 1/600 inch
    };
    const Case cases[] = {
        {"Grayscale8", Mode::Gray, 200, {312, 600, 1200, 900}, {312, 600, 1200, 900}},
        {"RGB24", Mode::Color, 100, {312, 600, 1200, 900}, {312, 600, 1200, 900}},
        // 1/300-inch numbers off the 200-dpi grid (3/600 inch): 316 -> 315, 1202 -> 1203.
        {"Grayscale8", Mode::Gray, 200, {316, 600, 1202, 900}, {315, 600, 1203, 900}},
        {"Grayscale8", Mode::Gray, 400, {312, 600, 1200, 900}, {312, 600, 1200, 900}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.escl) + " " + std::to_string(k.dpi) + " dpi, left " +
                     std::to_string(k.asked.left));
        const Posted job = Post(c, Settings(k.escl, "image/png", k.dpi, k.asked));
        ASSERT_EQ(job.status, 201) << job.body;
        const std::string path = PathOf(job.location);
        auto page = c.Get(path + "/NextDocument");
        ASSERT_TRUE(page);
        ASSERT_EQ(page->status, 200) << page->body;
        Picture pic = Decode(page->body, "image/png", dir_);
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        EXPECT_EQ(pic.width, uint32_t(k.scanned.width * k.dpi / 600));
        EXPECT_EQ(pic.height, uint32_t(k.scanned.height * k.dpi / 600));
        EXPECT_NEAR(pic.x_dpi, k.dpi, 0.05);
        if (k.dpi != 400) {
            cli_test::ExpectMatchesTruth(pic, k.mode, k.scanned, k.dpi, Clock::Virtual, 35.0);
            continue;
        }
        const ktsim::Image truth = cli_test::AreaAverageTo400(
            ktsim::GroundTruth(ktsim::TestChart().get(),
                               {k.scanned.left, k.scanned.top, k.scanned.width, k.scanned.height},
                               ktsim::ScanMode::Gray, 600, 600),
            true, true);
        cli_test::ExpectMatchesTruth(pic, k.mode, k.scanned, k.dpi, Clock::Virtual, 35.0, &truth);
    }
}

// The Android print-service plug-in's minimal ticket and the Windows shape (other prefixes,
// DocumentFormat only, elements in another order) scan the whole glass or their region.
TEST_F(ServeTest, TheShapesOfOtherClientsGiveTheirImages) {
    httplib::Client c = server_->Client();
    const std::string android =
        R"(<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>Grayscale8</scan:ColorMode><scan:XResolution>75</scan:XResolution><scan:YResolution>75</scan:YResolution><pwg:DocumentFormat>image/png</pwg:DocumentFormat></scan:ScanSettings>)";
    const std::string windows =
        R"(<?xml version="1.0" encoding="utf-8"?><escl:ScanSettings xmlns:escl="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.0</pwg:Version><escl:Intent>Photo</escl:Intent><pwg:ScanRegions><pwg:ScanRegion><pwg:Height>452</pwg:Height><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:Width>600</pwg:Width><pwg:XOffset>152</pwg:XOffset><pwg:YOffset>300</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>Platen</pwg:InputSource><escl:ColorMode>RGB24</escl:ColorMode><escl:XResolution>150</escl:XResolution><escl:YResolution>150</escl:YResolution><pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat></escl:ScanSettings>)";
    struct Case {
        const char* name;
        const std::string& xml;
        const char* mime;
        Mode mode;
        Area area;
        int dpi;
    };
    const Case cases[] = {
        {"Android", android, "image/png", Mode::Gray, {0, 0, 5104, 7016}, 75},
        {"Windows", windows, "image/jpeg", Mode::Color, kRegion, 150},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Posted job = Post(c, k.xml);
        ASSERT_EQ(job.status, 201) << job.body;
        auto page = c.Get(PathOf(job.location) + "/NextDocument");
        ASSERT_TRUE(page);
        ASSERT_EQ(page->status, 200);
        EXPECT_EQ(page->get_header_value("Content-Type"), k.mime);
        Picture pic = Decode(page->body, k.mime, dir_);
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        EXPECT_EQ(pic.width, uint32_t(k.area.width * k.dpi / 600));
        cli_test::ExpectMatchesTruth(pic, k.mode, k.area, k.dpi, Clock::Virtual, 29);
    }
}

// The capabilities name the icon and the admin page on the address the client used; the icon
// is a PNG.
TEST_F(ServeTest, TheCapabilitiesNameAnIconAndThePage) {
    httplib::Client c = server_->Client();
    auto caps = c.Get("/eSCL/ScannerCapabilities");
    ASSERT_TRUE(caps);
    const std::string base = "http://127.0.0.1:" + std::to_string(server_->Port());
    EXPECT_NE(caps->body.find("<scan:IconURI>" + base + "/eSCL/icon.png<"), std::string::npos);
    EXPECT_NE(caps->body.find("<scan:AdminURI>" + base + "/<"), std::string::npos);
    auto icon = c.Get("/eSCL/icon.png");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(icon->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

// The Location is built from the Host the client used, not from a name of the server's own.
TEST_F(ServeTest, TheJobLocationFollowsTheClientsHost) {
    httplib::Client c = server_->Client();
    httplib::Headers h = {{"Host", "192.0.2.7:8090"}};
    auto r = c.Post("/eSCL/ScanJobs", h, Settings("RGB24", "image/png", 75, kRegion), "text/xml");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201);
    const std::string location = r->get_header_value("Location");
    EXPECT_EQ(location.rfind("http://192.0.2.7:8090/eSCL/ScanJobs/", 0), 0u) << location;
    auto del = c.Delete(PathOf(location));
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200);
    EXPECT_TRUE(WaitForJobState(c, PathOf(location), "Canceled", 20));

    // An IPv6 link-local Host has lost the client's zone: an absolute URL on it would not reach
    // the server again, so the Location is the path, resolved against the URL the client used.
    h = {{"Host", "[fe80::5054:ff:fe12:3456]:8090"}};
    r = c.Post("/eSCL/ScanJobs", h, Settings("RGB24", "image/png", 75, kRegion), "text/xml");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201);
    const std::string relative = r->get_header_value("Location");
    EXPECT_EQ(relative.rfind("/eSCL/ScanJobs/", 0), 0u) << relative;
    c.Delete(relative);
    EXPECT_TRUE(WaitForJobState(c, relative, "Canceled", 20));
}

// One job at a time: a second ticket while a page waits is refused with 503 and Retry-After;
// DELETE cancels, a DELETE of a finished job answers 200, and the next job works.
TEST_F(ServeTest, OneJobAtATimeAndCancelByDelete) {
    httplib::Client c = server_->Client();
    const Posted first = Post(c, Settings("RGB24", "image/png", 75, kRegion));
    ASSERT_EQ(first.status, 201);
    const Posted second = Post(c, Settings("Grayscale8", "image/png", 75, kRegion));
    EXPECT_EQ(second.status, 503);
    EXPECT_FALSE(second.retry_after.empty());
    auto status = c.Get("/eSCL/ScannerStatus");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("<pwg:State>Processing</pwg:State>"), std::string::npos);

    const std::string path = PathOf(first.location);
    auto del = c.Delete(path);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200);
    EXPECT_TRUE(WaitForJobState(c, path, "Canceled", 20));
    auto gone = c.Get(path + "/NextDocument");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    auto again = c.Delete(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);

    const Posted next = Post(c, Settings("Grayscale8", "image/png", 75, kRegion));
    ASSERT_EQ(next.status, 201) << next.body;
    auto page = c.Get(PathOf(next.location) + "/NextDocument");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    Picture pic = Decode(page->body, "image/png", dir_);
    ASSERT_TRUE(pic.error.empty()) << pic.error;
    cli_test::ExpectMatchesTruth(pic, Mode::Gray, kRegion, 75, Clock::Virtual);
}

// A loopback TCP connection for requests the HTTP client library would not send.
class RawClient {
  public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
    }
    ~RawClient() { Close(); }
    bool Ok() const { return fd_ >= 0; }
    // A small receive buffer: a client that reads little holds little.
    void SmallReceiveBuffer() {
        int size = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    bool Send(const std::string& s) {
        return fd_ >= 0 && send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
    }
    // Reads until `n` bytes came or the peer closed or `seconds` passed.
    std::string Receive(size_t n, double seconds) {
        std::string got;
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        char b[4096];
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            ssize_t r = recv(fd_, b, std::min(sizeof b, n - got.size()), 0);
            if (r == 0) break;
            if (r > 0) got.append(b, size_t(r));
        }
        return got;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// A client that goes away in the middle of its page cancels the job, and the next job works.
TEST_F(ServeTest, AClientThatDisconnectsMidPageCancelsTheJob) {
    httplib::Client c = server_->Client();
    const Posted job = Post(c, Settings("RGB24", "image/png", 300, {0, 0, 5104, 7016}));
    ASSERT_EQ(job.status, 201);
    const std::string path = PathOf(job.location);
    {
        RawClient raw(server_->Port());
        ASSERT_TRUE(raw.Ok());
        ASSERT_TRUE(raw.Send("GET " + path + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string head = raw.Receive(20000, 30);
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, 200);
        // While the page goes to that client it is not ready for another one.
        auto meanwhile = c.Get(path + "/NextDocument");
        ASSERT_TRUE(meanwhile);
        EXPECT_EQ(meanwhile->status, 503);
        EXPECT_FALSE(meanwhile->get_header_value("Retry-After").empty());
    }
    EXPECT_TRUE(WaitForJobState(c, path, "Canceled", 30));
    const Posted next = Post(c, Settings("RGB24", "image/png", 75, kRegion));
    ASSERT_EQ(next.status, 201) << next.body;
    auto page = c.Get(PathOf(next.location) + "/NextDocument");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    Picture pic = Decode(page->body, "image/png", dir_);
    ASSERT_TRUE(pic.error.empty()) << pic.error;
    cli_test::ExpectMatchesTruth(pic, Mode::Color, kRegion, 75, Clock::Virtual);
}

// A job nobody collects is released after the time-out (3 s here); one whose client never
// reads its page is stopped the same way, and the server's memory stays bounded meanwhile
// (a 600-dpi colour page is 107 MB raw).
TEST_F(ServeTest, UncollectedAndUnreadPagesAreReleased) {
    httplib::Client c = server_->Client();
    const Posted idle = Post(c, Settings("RGB24", "image/png", 75, kRegion));
    ASSERT_EQ(idle.status, 201);
    EXPECT_TRUE(WaitForJobState(c, PathOf(idle.location), "Canceled", 30));

    const Posted big = Post(c, Settings("RGB24", "image/png", 600, {0, 0, 5104, 7016}));
    ASSERT_EQ(big.status, 201);
    RawClient raw(server_->Port());
    raw.SmallReceiveBuffer();
    ASSERT_TRUE(raw.Send("GET " + PathOf(big.location) +
                         "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(WaitForJobState(c, PathOf(big.location), "Canceled", 60));
    long peak_kib = 0;
    std::ifstream in("/proc/" + std::to_string(server_->Process().Pid()) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::atol(line.c_str() + 6);
    EXPECT_GT(peak_kib, 0);
#if !KTSCAN_SANITIZED
    // (A sanitizer's quarantine keeps freed memory resident, so the figure means nothing there.)
    EXPECT_LT(peak_kib, 96 * 1024) << "peak resident memory in KiB";
#endif
    const Posted next = Post(c, Settings("RGB24", "image/png", 75, kRegion));
    EXPECT_EQ(next.status, 201) << next.body;
    if (next.status == 201) c.Delete(PathOf(next.location));
}

TEST_F(ServeTest, BadRequestsGetTheirErrors) {
    httplib::Client c = server_->Client();
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"GET", "/nowhere", "", 404},
        {"GET", "/eSCL/Nothing", "", 404},
        {"GET", "/eSCL/ScanJobs", "", 405},
        {"PUT", "/eSCL/ScannerCapabilities", "x", 405},
        {"POST", "/eSCL/ScannerStatus", "x", 405},
        {"GET", "/eSCL/ScanJobs/0123456789abcdef/NextDocument", "", 404},
        {"GET", "/eSCL/ScanJobs/never-issued/ScanImageInfo", "", 404},
        {"DELETE", "/eSCL/ScanJobs/0123456789abcdef", "", 404},
        {"POST", "/eSCL/ScanJobs", "<not xml", 400},
        {"POST", "/eSCL/ScanJobs", "<Other/>", 400},
        {"POST", "/eSCL/ScanJobs", "<ScanSettings><InputSource>Feeder</InputSource></ScanSettings>",
         409},
        {"POST", "/eSCL/ScanJobs", std::string(100 * 1024, ' '), 413},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.path);
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        req.body = k.body;
        if (!k.body.empty()) req.set_header("Content-Type", "text/xml");
        auto r = c.send(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << r->body;
        if (k.status == 405) {
            EXPECT_FALSE(r->get_header_value("Allow").empty());
        }
        if (k.status == 409) {
            EXPECT_NE(r->body.find("platen"), std::string::npos) << r->body;
        }
    }
    // A 100 MB body announced is refused from its header, before it is sent.
    RawClient raw(server_->Port());
    ASSERT_TRUE(
        raw.Send("POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                 "100000000\r\n\r\n<ScanSettings>"));
    const std::string answer = raw.Receive(12, 10);
    EXPECT_EQ(answer, "HTTP/1.1 413");
    auto status = c.Get("/eSCL/ScannerStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
}

// A client that sends its request a byte at a time holds one connection only: the status and
// the capabilities are answered meanwhile; so are 200 clients at once.
TEST_F(ServeTest, SlowAndManyClientsDoNotBlockTheStatus) {
    std::atomic<bool> slow_done{false};
    std::thread slow([&] {
        RawClient raw(server_->Port());
        const std::string request = "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (char ch : request.substr(0, 12)) {
            raw.Send(std::string(1, ch));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        slow_done = true;
    });
    httplib::Client c = server_->Client();
    int answered = 0;
    while (!slow_done) {
        auto r = c.Get("/eSCL/ScannerStatus");
        if (r && r->status == 200) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    slow.join();
    EXPECT_GE(answered, 10);

    constexpr int kClients = 200;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            httplib::Client one = server_->Client();
            auto r = one.Get(i % 2 ? "/eSCL/ScannerStatus" : "/eSCL/ScannerCapabilities");
            if (r && r->status == 200) ++ok;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), kClients);
}

// The UUID stays across restarts (kept in the state directory); SIGTERM in the middle of a
// page stops the scan and ends the server cleanly.
TEST(ServeProcess, KeepsItsUuidAndEndsCleanlyOnSigterm) {
    const std::string dir = cli_test::MakeTempDir("serve-restart");
    RemovedAtEnd cleanup{dir};
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    std::string uuid[2];
    for (int run = 0; run < 2; ++run) {
        Server s(dir);
        ASSERT_GT(s.Port(), 0) << s.Process().ErrSoFar();
        httplib::Client c = s.Client();
        auto caps = c.Get("/eSCL/ScannerCapabilities");
        ASSERT_TRUE(caps);
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(caps->body.c_str()));
        uuid[run] = doc.child("scan:ScannerCapabilities").child_value("scan:UUID");
        EXPECT_EQ(uuid[run].size(), 36u);
        if (run == 1) {
            const Posted job = Post(c, Settings("RGB24", "image/png", 300, {0, 0, 5104, 7016}));
            ASSERT_EQ(job.status, 201);
            RawClient raw(s.Port());
            raw.Send("GET " + PathOf(job.location) +
                     "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            EXPECT_FALSE(raw.Receive(5000, 30).empty());
            s.Process().Signal(SIGTERM);
            cli_test::RunResult r = s.Process().Wait(60);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("stopping"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("stopped"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(uuid[0], uuid[1]);
}

}  // namespace

namespace {

// Without an avahi daemon (no bus at all here) the server says once that it is not advertised
// and serves all the same.
TEST(ServeProcess, WithoutAnAvahiDaemonItSaysSoOnceAndServes) {
    const std::string dir = cli_test::MakeTempDir("serve-nomdns");
    RemovedAtEnd cleanup{dir};
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
    cli_test::RunOptions o;
    o.tmpdir = dir;
    Child child(kTool, {"serve", "--simulate", "--listen", "127.0.0.1:0", "--name", "nobody"}, o);
    ASSERT_TRUE(child.WaitForText("not advertised", 60)) << child.ErrSoFar();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::smatch m;
    const std::string err = child.ErrSoFar();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/eSCL)"))) << err;
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    for (int i = 0; i < 5; ++i) {
        auto r = c.Get("/eSCL/ScannerStatus");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    child.Signal(SIGTERM);
    cli_test::RunResult r = child.Wait(30);
    EXPECT_EQ(r.status, 0);
    size_t count = 0;
    for (size_t at = 0; (at = r.err.find("not advertised", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << r.err;
}

// --tls serves HTTPS beside HTTP, with the same routes.
TEST(ServeProcess, ServesHttpsWithTls) {
    const std::string dir = cli_test::MakeTempDir("serve-tls");
    RemovedAtEnd cleanup{dir};
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    cli_test::RunResult made =
        cli_test::Run("/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                       "/CN=localhost", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
                      {});
    ASSERT_EQ(made.status, 0) << made.err;
    cli_test::RunOptions o;
    o.tmpdir = dir;
    Child child(kTool,
                {"serve", "--simulate", "--listen", "127.0.0.1:0", "--no-mdns", "--tls",
                 dir + "/cert.pem", dir + "/key.pem"},
                o);
    ASSERT_TRUE(child.WaitForText("https://", 60)) << child.ErrSoFar();
    std::smatch m;
    const std::string err = child.ErrSoFar();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(https://127\.0\.0\.1:(\d+)/eSCL)"))) << err;
    httplib::SSLClient c("127.0.0.1", std::stoi(m[1]));
    c.enable_server_certificate_verification(false);
    auto caps = c.Get("/eSCL/ScannerCapabilities");
    ASSERT_TRUE(caps) << httplib::to_string(caps.error());
    EXPECT_EQ(caps->status, 200);
    EXPECT_NE(caps->body.find("<scan:AdminURI>https://127.0.0.1:" + std::string(m[1]) + "/<"),
              std::string::npos)
        << caps->body;
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(30).status, 0);
}

}  // namespace

namespace {

// The scanner failing in the middle of a page (its link breaks, as an unplugged cable would):
// the page ends short, the job is aborted with the reason, the status names the problem, and
// the next job opens the scanner again and works; then the problem is gone from the status.
TEST(ServeProcess, AScannerFaultShowsInTheStatusAndTheNextJobWorks) {
    const std::string dir = cli_test::MakeTempDir("serve-fault");
    RemovedAtEnd cleanup{dir};
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    Server s(dir, {"--sim-fail-after", "20"});
    ASSERT_GT(s.Port(), 0) << s.Process().ErrSoFar();
    httplib::Client c = s.Client();
    const Posted broken = Post(c, Settings("Grayscale8", "image/png", 75, kRegion));
    ASSERT_EQ(broken.status, 201);
    const std::string path = PathOf(broken.location);
    auto page = c.Get(path + "/NextDocument");
    EXPECT_TRUE(!page || page->body.size() < 113u * 150u) << "the page came whole";
    ASSERT_TRUE(WaitForJobState(c, path, "Aborted", 30)) << s.Process().ErrSoFar();
    auto status = c.Get("/eSCL/ScannerStatus");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("<scan:StateReasonText>reading line 21"), std::string::npos)
        << status->body;
    EXPECT_NE(status->body.find("ErrIo"), std::string::npos) << status->body;

    const Posted next = Post(c, Settings("Grayscale8", "image/png", 75, kRegion));
    ASSERT_EQ(next.status, 201) << next.body;
    auto good = c.Get(PathOf(next.location) + "/NextDocument");
    ASSERT_TRUE(good);
    ASSERT_EQ(good->status, 200);
    Picture pic = Decode(good->body, "image/png", dir);
    ASSERT_TRUE(pic.error.empty()) << pic.error;
    cli_test::ExpectMatchesTruth(pic, Mode::Gray, kRegion, 75, Clock::Virtual);
    status = c.Get("/eSCL/ScannerStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body.find("StateReasonText"), std::string::npos) << status->body;
}

}  // namespace

namespace {

// A scanner that is not there: the server serves all the same, its status says why, and a job
// fails with the reason (409 for its page) instead of hanging.
TEST(ServeProcess, AMissingScannerIsNamedInTheStatusAndFailsItsJobs) {
    const std::string dir = cli_test::MakeTempDir("serve-missing");
    RemovedAtEnd cleanup{dir};
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    cli_test::RunOptions o;
    o.tmpdir = dir;
    Child child(kTool, {"serve", "-d", dir + "/no-scanner", "--listen", "127.0.0.1:0", "--no-mdns"},
                o);
    ASSERT_TRUE(child.WaitForText("/eSCL\n", 60)) << child.ErrSoFar();
    std::smatch m;
    const std::string err = child.ErrSoFar();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/eSCL)"))) << err;
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    auto status = c.Get("/eSCL/ScannerStatus");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("<scan:StateReasonText>"), std::string::npos) << status->body;
    EXPECT_NE(status->body.find("no-scanner"), std::string::npos) << status->body;
    const Posted job = Post(c, Settings("RGB24", "image/png", 75, kRegion));
    ASSERT_EQ(job.status, 201) << job.body;
    auto page = c.Get(PathOf(job.location) + "/NextDocument");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 409);
    EXPECT_NE(page->body.find("no-scanner"), std::string::npos) << page->body;
    EXPECT_EQ(JobState(c, PathOf(job.location)), "Aborted");
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(30).status, 0);
}

}  // namespace

namespace {

// The words of `pdf` (bytes) on page `page`, judged against the printed `truth`.
double FoundInPdf(const std::string& pdf, int page, const std::vector<cli_test::Word>& truth,
                  const std::string& dir, std::string* missed) {
    WriteFile(dir + "/doc.pdf", pdf);
    return cli_test::FoundWords(truth, cli_test::PdfWords(dir + "/doc.pdf", page, dir + "/w.html"),
                                missed);
}

// The ids of the web page's collected pages, waiting (bounded) until there are `count`.
std::vector<std::string> WaitForPages(httplib::Client& c, size_t count) {
    std::vector<std::string> ids;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ids.size() < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ids.clear();
        auto r = c.Get("/api/pages");
        if (!r || r->status != 200) continue;
        const std::regex id(R"re("id":"([0-9a-f]{16})")re");
        for (auto it = std::sregex_iterator(r->body.begin(), r->body.end(), id);
             it != std::sregex_iterator(); ++it)
            ids.push_back((*it)[1]);
    }
    return ids;
}

// A language whose recognition data is not installed is said at the start, and nothing is served.
TEST(ServeSearchablePdf, AnUninstalledLanguageIsSaidAtTheStart) {
    const std::string dir = cli_test::MakeTempDir("serve-ocr-lang");
    RemovedAtEnd cleanup{dir};
    cli_test::RunOptions o;
    o.tmpdir = dir;
    Child child(kTool, {"serve", "--simulate", "--listen", "127.0.0.1:0", "--no-mdns", "--ocr=qqq"},
                o);
    const cli_test::RunResult r = child.Wait(30);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("'qqq' is not installed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("/eSCL"), std::string::npos) << r.err;
}

// A page of 11-point words on the glass, served with --ocr: an eSCL application/pdf page carries
// at least 98 % of the words where they are printed (within 1 mm); the web page's collected
// pages asked for with text do too, in "Download PDF" and in their own PDF download, and a page
// collected without it carries none.
TEST(ServeSearchablePdf, ThePrintedWordsLieUnderThePdfsImage) {
    const std::string dir = cli_test::MakeTempDir("serve-ocr");
    RemovedAtEnd cleanup{dir};
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);  // the web page's pages
    const std::string page = dir + "/words.png", truth_file = dir + "/words.tsv";
    cli_test::RunResult made = cli_test::Run(
        "/usr/bin/python3", {KTSCAN_CLI_SOURCE_DIR "/make_text_page.py", page, truth_file}, {});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<cli_test::Word> truth = cli_test::ReadTruthWords(truth_file);
    ASSERT_GE(truth.size(), 50u);
    Server s(dir, {"--document", page, "--ocr"});
    ASSERT_GT(s.Port(), 0) << s.Process().ErrSoFar();
    httplib::Client c = s.Client();
    std::string missed;

    // eSCL: the words printed on the 4 x 2.5 inch page at the glass's corner.
    const Posted job = Post(c, Settings("Grayscale8", "application/pdf", 300, {0, 0, 2400, 1500}));
    ASSERT_EQ(job.status, 201) << job.body;
    auto pdf = c.Get(PathOf(job.location) + "/NextDocument");
    ASSERT_TRUE(pdf);
    ASSERT_EQ(pdf->status, 200) << pdf->body;
    EXPECT_GE(FoundInPdf(pdf->body, 1, truth, dir, &missed), 0.98) << "eSCL, not found:" << missed;

    // The web page: a page with text, then one without.
    for (const char* ocr : {"true", "false"}) {
        const std::string settings =
            std::string(R"({"mode":"gray","resolution":300,"format":"pdf","ocr":)") + ocr +
            R"(,"area":{"left":0,"top":0,"width":101.6,"height":63.5}})";
        auto r = c.Post("/api/scan", settings, "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 202) << r->body;
        ASSERT_EQ(WaitForPages(c, std::string(ocr) == "true" ? 1 : 2).size(),
                  std::string(ocr) == "true" ? 1u : 2u);
    }
    const std::vector<std::string> ids = WaitForPages(c, 2);
    ASSERT_EQ(ids.size(), 2u);
    auto document = c.Get("/api/document.pdf");
    ASSERT_TRUE(document);
    ASSERT_EQ(document->status, 200) << document->body;
    missed.clear();
    EXPECT_GE(FoundInPdf(document->body, 1, truth, dir, &missed), 0.98)
        << "Download PDF, not found:" << missed;
    EXPECT_TRUE(cli_test::PdfWords(dir + "/doc.pdf", 2, dir + "/w.html").empty())
        << "the page scanned without text has words";
    auto single = c.Get("/api/pages/" + ids[0] + "/file");
    ASSERT_TRUE(single);
    ASSERT_EQ(single->status, 200) << single->body;
    missed.clear();
    EXPECT_GE(FoundInPdf(single->body, 1, truth, dir, &missed), 0.98)
        << "the page's PDF, not found:" << missed;
}

}  // namespace

namespace {

// `ktscan serve -d` on a ktscan-sim daemon (real time), whose control socket tells where the
// carriage is and breaks the link on request.
class ServeDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = cli_test::MakeTempDir("serve-daemon");
        setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
        socket_ = dir_ + "/scanner.sock";
        control_ = dir_ + "/control.sock";
        daemon_ = std::make_unique<Child>(
            kDaemon, std::vector<std::string>{"--socket", socket_, "--control", control_},
            cli_test::RunOptions{});
        for (int i = 0; i < 100 && access(control_.c_str(), F_OK) != 0; ++i) usleep(50000);
        ASSERT_EQ(access(control_.c_str(), F_OK), 0) << "the daemon did not start";
        server_ = std::make_unique<Server>(dir_, std::vector<std::string>{"--job-timeout", "20"},
                                           socket_);
        ASSERT_GT(server_->Port(), 0) << server_->Process().ErrSoFar();
    }
    void TearDown() override {
        server_.reset();
        daemon_.reset();
        RemovedAtEnd{dir_};
    }
    std::string Control(const std::vector<std::string>& command) {
        std::vector<std::string> args = {"control", control_};
        args.insert(args.end(), command.begin(), command.end());
        std::string out = cli_test::Run(kDaemon, args, {}).out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // Waits (bounded) until the daemon's carriage is at `home` or away from it.
    bool WaitForCarriage(bool home, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            const std::string p = Control({"position"});
            if (p.rfind("ok ", 0) == 0 && (p == "ok 0") == home) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // A job of the small region whose page matches the truth.
    void ExpectNextJobWorks(httplib::Client& c) {
        const Posted next = Post(c, Settings("Grayscale8", "image/png", 75, kRegion));
        ASSERT_EQ(next.status, 201) << next.body;
        auto page = c.Get(PathOf(next.location) + "/NextDocument");
        ASSERT_TRUE(page);
        ASSERT_EQ(page->status, 200) << page->body << server_->Process().ErrSoFar();
        Picture pic = Decode(page->body, "image/png", dir_);
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        cli_test::ExpectMatchesTruth(pic, Mode::Gray, kRegion, 75, Clock::Real);
    }

    std::string dir_, socket_, control_;
    std::unique_ptr<Child> daemon_;
    std::unique_ptr<Server> server_;
};

// A page cancelled halfway, by DELETE or by its client going away: the scan stops (the job
// Canceled, the scanner Idle), the daemon's carriage comes home, and the next job works.
TEST_F(ServeDaemonTest, CancelMidPageStopsTheScanAndTheCarriageComesHome) {
    httplib::Client c = server_->Client();
    for (const bool by_delete : {true, false}) {
        SCOPED_TRACE(by_delete ? "DELETE" : "disconnect");
        const Posted job = Post(c, Settings("RGB24", "image/png", 150, {0, 0, 5104, 7016}));
        ASSERT_EQ(job.status, 201) << job.body;
        const std::string path = PathOf(job.location);
        {
            // A client that reads the head only: the page waits for it halfway down the glass.
            RawClient raw(server_->Port());
            ASSERT_TRUE(raw.Ok());
            raw.SmallReceiveBuffer();
            ASSERT_TRUE(
                raw.Send("GET " + path + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            const std::string head = raw.Receive(2000, 60);
            EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, 200);
            ASSERT_TRUE(WaitForCarriage(false, 60)) << "the carriage never left home";
            if (by_delete) {
                auto del = c.Delete(path);
                ASSERT_TRUE(del);
                EXPECT_EQ(del->status, 200);
            }
        }
        EXPECT_TRUE(WaitForJobState(c, path, "Canceled", 30)) << server_->Process().ErrSoFar();
        auto status = c.Get("/eSCL/ScannerStatus");
        ASSERT_TRUE(status);
        EXPECT_NE(status->body.find("<pwg:State>Idle</pwg:State>"), std::string::npos)
            << status->body;
        EXPECT_TRUE(WaitForCarriage(true, 30)) << "the carriage was left down the glass";
    }
    ExpectNextJobWorks(c);
}

// The daemon's link breaking while a job sets its scan up (as an unplugged cable would): the
// job is aborted with the reason in the status; once the fault is gone the server opens the
// scanner again and the next job works.
TEST_F(ServeDaemonTest, ABrokenLinkIsReopenedForTheNextJob) {
    httplib::Client c = server_->Client();
    const Posted broken = Post(c, Settings("Grayscale8", "image/png", 75, kRegion));
    ASSERT_EQ(broken.status, 201) << broken.body;
    EXPECT_EQ(Control({"fault", "disconnect"}), "ok");
    const std::string path = PathOf(broken.location);
    auto page = c.Get(path + "/NextDocument");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 409) << page->body;
    ASSERT_TRUE(WaitForJobState(c, path, "Aborted", 30)) << server_->Process().ErrSoFar();
    auto status = c.Get("/eSCL/ScannerStatus");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("ErrIo"), std::string::npos) << status->body;
    EXPECT_EQ(Control({"clear-faults"}), "ok");

    ExpectNextJobWorks(c);
    status = c.Get("/eSCL/ScannerStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body.find("StateReasonText"), std::string::npos) << status->body;
}

}  // namespace
