// `ktscan serve` without a scanner: the ScanSettings reader, the documents, who is answered,
// the listen addresses, the page pipe.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "access_control.h"
#include "escl_documents.h"
#include "page_pipe.h"
#include "scan_settings.h"
#include "serve_options.h"

namespace {

using ktscan_cli::ColorMode;
using ktscan_cli::Format;
using namespace ktscan_serve;

// The length goes along with the pointer, so the reader is handed exactly the bytes of the case.
SettingsResult Read(const std::string& xml, ScanTicket* t, std::string* reason) {
    return ReadScanSettings(xml.data(), xml.size(), t, reason);
}

// Starts with a space because it is appended straight after an element name. Without the space
// "<scan:ScanSettings" and "xmlns:scan" would run together and no case would parse.
constexpr char kNs[] =
    R"( xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm")";

// Wraps a body in a root element that declares the `scan` and `pwg` prefixes, so a body may use
// those two and no others. Cases that need another root, other prefixes or broken XML spell out
// the whole text instead.
std::string Doc(const std::string& body) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><scan:ScanSettings") + kNs + ">" +
           body + "</scan:ScanSettings>";
}

// Each case is read into a fresh ticket and compared field by field. Among them the cases pin that
// neither prefixes nor element order matter, that DocumentFormatExt wins over DocumentFormat, and
// that a missing element falls back to colour, 300 dpi, JPEG and the whole glass.
TEST(ScanSettings, ReadsTheShapesClientsSend) {
    struct Case {
        const char* name;
        std::string xml;
        ColorMode mode;
        uint16_t dpi;
        Format format;
        // Documents give regions in 1/300 inch, so an expected value is twice the number in the
        // XML before any snapping: 2550 by 3300 becomes 5100 by 6600.
        ktscan_cli::AreaUnits area;  // 1/600 inch
    };
    // Offsets and sizes are rounded separately to the nearest grid step, then clipped to the glass
    // of 5104 by 7016. At 75 dpi the step is 8: offset 2401 is 4802 and snaps to 4800, width 400
    // is 800 but only 5104 - 4800 = 304 is left, and height 10 is 20, a tie that goes up to 24. At
    // 400 dpi the step is 3: 202 becomes 201 and 400 becomes 399. Clipping rounds down, so 5104 at
    // 200 dpi ends at 1701 * 3 = 5103.
    const Case cases[] = {
        // macOS: Intent, Version 2.0, MustHonor attributes, both format elements.
        {"macOS",
         Doc(R"(<pwg:Version>2.0</pwg:Version><scan:Intent>Document</scan:Intent>
<pwg:ScanRegions pwg:MustHonor="false"><pwg:ScanRegion>
<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>
<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>2550</pwg:Width>
<pwg:Height>3300</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>
<pwg:InputSource>Platen</pwg:InputSource>
<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>
<scan:DocumentFormatExt pwg:MustHonor="true">application/pdf</scan:DocumentFormatExt>
<scan:ColorMode pwg:MustHonor="true">Grayscale8</scan:ColorMode>
<scan:XResolution>150</scan:XResolution><scan:YResolution>150</scan:YResolution>)"),
         ColorMode::Gray,
         150,
         Format::Pdf,
         {0, 0, 5100, 6600}},
        // Android's print-service plug-in: few elements, the rest defaults.
        {"Android",
         Doc("<scan:ColorMode>RGB24</scan:ColorMode><pwg:InputSource>Platen</pwg:InputSource>"),
         ColorMode::Color,
         300,
         Format::Jpeg,
         {0, 0, 5104, 7016}},
        // Windows: DocumentFormat only, other prefixes for the same namespaces.
        {"Windows",
         R"(<?xml version="1.0" encoding="utf-8"?><escl:ScanSettings xmlns:escl="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:p="http://www.pwg.org/schemas/2010/12/sm">
<p:Version>2.0</p:Version><escl:Intent>Photo</escl:Intent>
<p:ScanRegions><p:ScanRegion><p:Height>600</p:Height><p:ContentRegionUnits>escl:ThreeHundredthsOfInches</p:ContentRegionUnits>
<p:Width>900</p:Width><p:XOffset>300</p:XOffset><p:YOffset>150</p:YOffset></p:ScanRegion></p:ScanRegions>
<p:InputSource>Platen</p:InputSource><escl:ColorMode>BlackAndWhite1</escl:ColorMode>
<escl:XResolution>300</escl:XResolution><escl:YResolution>300</escl:YResolution>
<p:DocumentFormat>image/png</p:DocumentFormat></escl:ScanSettings>)",
         ColorMode::Lineart,
         300,
         Format::Png,
         {600, 300, 1800, 1200}},
        {"empty document: every default",
         "<ScanSettings/>",
         ColorMode::Color,
         300,
         Format::Jpeg,
         {0, 0, 5104, 7016}},
        // A region snapped to whole 75-dpi pixels (8/600 inch) and clipped to the glass.
        {"snapped and clipped",
         Doc(R"(<scan:XResolution>75</scan:XResolution><pwg:ScanRegions><pwg:ScanRegion>
<pwg:XOffset>2401</pwg:XOffset><pwg:YOffset>3</pwg:YOffset><pwg:Width>400</pwg:Width>
<pwg:Height>10</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>)"),
         ColorMode::Color,
         75,
         Format::Jpeg,
         {4800, 8, 304, 24}},
        // A made resolution: 400 dpi pixels are 1.5/600 inch, so the grid is 3/600 inch.
        {"400 dpi on its grid",
         Doc(R"(<scan:XResolution>400</scan:XResolution><pwg:ScanRegions><pwg:ScanRegion>
<pwg:XOffset>101</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>200</pwg:Width>
<pwg:Height>150</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>)"),
         ColorMode::Color,
         400,
         Format::Jpeg,
         {201, 0, 399, 300}},
        // The whole glass is no whole number of 200-dpi pixels: it ends on the last whole one.
        {"200 dpi, the whole glass",
         Doc("<scan:XResolution>200</scan:XResolution>"),
         ColorMode::Color,
         200,
         Format::Jpeg,
         {0, 0, 5103, 7014}},
        {"white space around values",
         Doc("<scan:ColorMode>\n  RGB24 </scan:ColorMode><scan:XResolution> "
             "600\n</scan:XResolution>"),
         ColorMode::Color,
         600,
         Format::Jpeg,
         {0, 0, 5104, 7016}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanTicket t;
        std::string reason;
        // A failed read leaves nothing worth comparing in the ticket, so this ends the whole test
        // and prints the reader's reason. Later cases are then not run.
        ASSERT_EQ(Read(c.xml, &t, &reason), SettingsResult::Ok) << reason;
        EXPECT_EQ(t.mode, c.mode);
        EXPECT_EQ(t.resolution, c.dpi);
        EXPECT_EQ(t.format, c.format);
        EXPECT_EQ(t.area.left, c.area.left);
        EXPECT_EQ(t.area.top, c.area.top);
        EXPECT_EQ(t.area.width, c.area.width);
        EXPECT_EQ(t.area.height, c.area.height);
    }
}

// Separates the two kinds of refusal. Unsupported is a readable ScanSettings asking for something
// that is not offered; Malformed is text that is no XML or has another root element. Both must
// come with a reason.
TEST(ScanSettings, RefusesWhatTheScannerCannotDoWithAReason) {
    struct Case {
        std::string xml;
        SettingsResult result;
        // A part of the reason, not its full wording. Where a value is at fault the part is that
        // value, so a message that stops naming it fails here.
        const char* reason_has;
    };
    // Some cases sit on an edge. XOffset 2552 is the full glass width in 1/300 inch, so the region
    // starts where the glass ends and no pixel remains. The twenty-digit resolution does not fit
    // in 64 bits and must be refused, not wrapped to some other number, and -300 must not turn
    // into a large unsigned value.
    const Case cases[] = {
        {Doc("<pwg:InputSource>Feeder</pwg:InputSource>"), SettingsResult::Unsupported, "platen"},
        {Doc("<scan:Duplex>true</scan:Duplex>"), SettingsResult::Unsupported, "duplex"},
        {Doc("<scan:ColorMode>RGB48</scan:ColorMode>"), SettingsResult::Unsupported, "RGB48"},
        {Doc("<scan:DocumentFormatExt>image/tiff</scan:DocumentFormatExt>"),
         SettingsResult::Unsupported, "image/tiff"},
        {Doc("<scan:XResolution>1200</scan:XResolution>"), SettingsResult::Unsupported, "1200"},
        {Doc("<scan:XResolution>300</scan:XResolution><scan:YResolution>600</scan:YResolution>"),
         SettingsResult::Unsupported, "same across and down"},
        {Doc("<scan:XResolution>-300</scan:XResolution>"), SettingsResult::Unsupported,
         "not a number"},
        {Doc("<scan:XResolution>99999999999999999999</scan:XResolution>"),
         SettingsResult::Unsupported, "not a number"},
        {Doc("<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:Millimeters"
             "</pwg:ContentRegionUnits></pwg:ScanRegion></pwg:ScanRegions>"),
         SettingsResult::Unsupported, "ThreeHundredthsOfInches"},
        {Doc("<pwg:ScanRegions><pwg:ScanRegion/><pwg:ScanRegion/></pwg:ScanRegions>"),
         SettingsResult::Unsupported, "one region"},
        {Doc("<pwg:ScanRegions><pwg:ScanRegion><pwg:XOffset>2552</pwg:XOffset></pwg:ScanRegion>"
             "</pwg:ScanRegions>"),
         SettingsResult::Unsupported, "no whole pixel"},
        {Doc("<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>0</pwg:Width></pwg:ScanRegion>"
             "</pwg:ScanRegions>"),
         SettingsResult::Unsupported, "no whole pixel"},
        {"not xml at all", SettingsResult::Malformed, "not well-formed"},
        {"<ScanSettings><ColorMode>RGB24</ScanSettings>", SettingsResult::Malformed,
         "not well-formed"},
        {std::string("<scan:ScanJob") + kNs + "/>", SettingsResult::Malformed,
         "not a ScanSettings"},
        {"", SettingsResult::Malformed, "not well-formed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        ScanTicket t;
        std::string reason;
        // EXPECT, unlike the ASSERT of the accepting test, because a wrong result here does not
        // spoil the check of the reason or the cases that follow.
        EXPECT_EQ(Read(c.xml, &t, &reason), c.result);
        EXPECT_NE(reason.find(c.reason_has), std::string::npos) << reason;
    }
}

// Entities are never expanded (no entity declarations are read), so a document built to
// expand into gigabytes is read as it stands; deep nesting is parsed without recursion.
TEST(ScanSettings, HostileDocumentsStaySmall) {
    // Builds a chain of entities in which each level names the one below ten times. Fully
    // expanded, lol9 would be 10^9 copies of "lol", about 3 GB, from a document of well under a
    // kilobyte.
    std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)";
    laughs += R"(<!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)";
    // Declares lol2 to lol9. Each round refers to the level before it, so the chain has no gap
    // that would stop an expansion early.
    for (int i = 2; i < 10; ++i)
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k) s += "&lol" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">";
    laughs += "]><ScanSettings><ColorMode>&lol9;</ColorMode></ScanSettings>";
    ScanTicket t;
    std::string reason;
    // The text of ColorMode stays the literal reference, which is no known mode, so the document
    // counts as readable but unsupported.
    EXPECT_EQ(Read(laughs, &t, &reason), SettingsResult::Unsupported);
    // The reason for an unknown mode quotes it, as the RGB48 case shows, so an expanded value
    // would show up in the length of the reason.
    EXPECT_LT(reason.size(), 200u) << "the entity was expanded";

    // 20000 open elements inside each other. A reader that called itself once per level would use
    // stack in proportion to that depth.
    std::string deep = "<ScanSettings>";
    for (int i = 0; i < 20000; ++i) deep += "<a>";
    for (int i = 0; i < 20000; ++i) deep += "</a>";
    // Comes after the nested part and is not the default colour, so a Gray ticket proves that the
    // reader got past the nesting and did not just give up with defaults.
    deep += "<ColorMode>Grayscale8</ColorMode></ScanSettings>";
    ASSERT_EQ(Read(deep, &t, &reason), SettingsResult::Ok) << reason;
    EXPECT_EQ(t.mode, ColorMode::Gray);
}

// The capabilities as a client reads them: the glass, the resolutions, the modes and formats,
// platen only.
TEST(EsclDocuments, CapabilitiesTellTheTruth) {
    ScannerIdentity id{"BRIXA KT-30872P", "0123", "5fb7de2f-d18d-495b-88e2-7286e89e06ea",
                       "http://10.0.0.1:8090/", "http://10.0.0.1:8090/eSCL/icon.png"};
    const std::string xml = CapabilitiesDocument(id);
    pugi::xml_document doc;
    // pugixml does not resolve namespaces, so the lookups below match the prefix as plain text.
    // Renaming `scan:` or `pwg:` in the documents breaks this test even if the XML still means the
    // same.
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    const pugi::xml_node root = doc.child("scan:ScannerCapabilities");
    ASSERT_TRUE(root);
    EXPECT_FALSE(root.child("scan:Adf"));
    EXPECT_STREQ(root.child_value("scan:UUID"), id.uuid.c_str());
    EXPECT_STREQ(root.child_value("scan:AdminURI"), id.admin_url.c_str());
    // In pugixml a lookup on a missing node gives an empty node and an empty value, so a lost
    // element shows up below as a wrong string and not as a crash.
    const pugi::xml_node caps = root.child("scan:Platen").child("scan:PlatenInputCaps");
    // In 1/300 inch: 2552 by 3508 is the glass of 5104 by 7016 that the ScanSettings tests use in
    // 1/600 inch. The two must change together, or clients ask for areas that get clipped.
    EXPECT_STREQ(caps.child_value("scan:MaxWidth"), "2552");
    EXPECT_STREQ(caps.child_value("scan:MaxHeight"), "3508");
    EXPECT_STREQ(caps.child_value("scan:MaxScanRegions"), "1");
    const pugi::xml_node profile = caps.child("scan:SettingProfiles").child("scan:SettingProfile");
    // Each list is joined into one string with a space after every entry, so a single comparison
    // catches a missing, extra, repeated or reordered entry.
    std::string modes, formats, exts, res;
    for (auto n : profile.child("scan:ColorModes").children("scan:ColorMode"))
        modes += std::string(n.child_value()) + " ";
    for (auto n : profile.child("scan:DocumentFormats").children("pwg:DocumentFormat"))
        formats += std::string(n.child_value()) + " ";
    for (auto n : profile.child("scan:DocumentFormats").children("scan:DocumentFormatExt"))
        exts += std::string(n.child_value()) + " ";
    for (auto n : profile.child("scan:SupportedResolutions")
                      .child("scan:DiscreteResolutions")
                      .children("scan:DiscreteResolution"))
        res += std::string(n.child_value("scan:XResolution")) + "x" +
               n.child_value("scan:YResolution") + " ";
    EXPECT_EQ(modes, "BlackAndWhite1 Grayscale8 RGB24 ");
    EXPECT_EQ(formats, "image/jpeg image/png application/pdf ");
    // A client may look at either element for the formats, so both lists must offer the same ones
    // in the same order.
    EXPECT_EQ(exts, formats);
    // Each resolution is listed as a pair with equal values, matching the reader, which refuses
    // 300 across with 600 down.
    EXPECT_EQ(res, "50x50 75x75 100x100 150x150 200x200 300x300 400x400 600x600 ");
}

TEST(EsclDocuments, StatusListsJobsWithTheirStates) {
    JobInfo running, done;
    running.id = "aaaa";
    running.uuid = "11111111-2222-4333-8444-555555555555";
    running.state = JobState::Scanning;
    running.created = std::chrono::steady_clock::now();
    // The second job starts as a copy, so the two differ only in id, state and reason. Differences
    // in the document below therefore come from those fields.
    done = running;
    done.id = "bbbb";
    done.state = JobState::Cancelled;
    done.reason = "cancelled by the client";
    const std::string xml = StatusDocument(true, {running, done}, "the scanner was unplugged");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    const pugi::xml_node root = doc.child("scan:ScannerStatus");
    EXPECT_STREQ(root.child_value("pwg:State"), "Processing");
    EXPECT_STREQ(root.child_value("scan:StateReasonText"), "the scanner was unplugged");
    auto jobs = root.child("scan:Jobs").children("scan:JobInfo");
    auto it = jobs.begin();
    // Asserted before each use of the iterator, since reading through the end iterator would not
    // be valid. The jobs are expected in the order they were passed in.
    ASSERT_NE(it, jobs.end());
    // The job's address is a path without a host, so it holds whichever address the client used to
    // reach the server.
    EXPECT_STREQ(it->child_value("pwg:JobUri"), "/eSCL/ScanJobs/aaaa");
    EXPECT_STREQ(it->child_value("pwg:JobState"), "Processing");
    // A job being scanned still has its one page to deliver; the cancelled one below has none,
    // which tells a client to stop asking.
    EXPECT_STREQ(it->child_value("pwg:ImagesToTransfer"), "1");
    ++it;
    ASSERT_NE(it, jobs.end());
    // The document uses the PWG spelling with one "l", unlike the enumerator. Clients compare this
    // word, so it must not follow the C++ name.
    EXPECT_STREQ(it->child_value("pwg:JobState"), "Canceled");
    EXPECT_STREQ(it->child_value("pwg:ImagesToTransfer"), "0");
    EXPECT_STREQ(it->child_value("scan:JobStateText"), "cancelled by the client");
}

TEST(Access, AnswersLocalNetworksAndTheAllowedOnes) {
    Network extra;
    // This range and the IPv6 one below are set aside for documentation, so no real local network
    // should contain them. Their addresses are let in because of the list given to AccessControl.
    ASSERT_TRUE(ParseNetwork("203.0.113.0/24", &extra));
    Network extra6;
    ASSERT_TRUE(ParseNetwork("2001:db8::/32", &extra6));
    AccessControl access({extra, extra6});
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"169.254.10.20", true},
        {"fe80::1%eth0", true},
        {"203.0.113.77", true},
        {"::ffff:203.0.113.1", true},
        {"2001:db8:1::5", true},
        {"203.0.114.1", false},
        {"8.8.8.8", false},
        {"2001:db9::1", false},
        {"not an address", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(access.Allows(c.address), c.allowed) << c.address;
}

TEST(Access, ParsesNetworks) {
    Network n;
    EXPECT_TRUE(ParseNetwork("10.0.0.0/8", &n));
    // Prefixes are counted over 128 bits, with IPv4 placed behind the 96 bits of its IPv6-mapped
    // form: /8 is stored as 104. A lone IPv4 address is a /32 and so gets 128.
    EXPECT_EQ(n.prefix, 96 + 8);
    EXPECT_TRUE(ParseNetwork("10.1.2.3", &n));
    EXPECT_EQ(n.prefix, 128);
    EXPECT_TRUE(ParseNetwork("::/0", &n));
    EXPECT_EQ(n.prefix, 0);
    // An IPv4 prefix may not pass 32 nor an IPv6 one 128, and the number must be there and be all
    // digits. The address needs its four parts; "10.0.0" is not filled up with a zero.
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "x/8", "10.0.0.0/8a"})
        EXPECT_FALSE(ParseNetwork(bad, &n)) << bad;
}

// --ocr alone reads English; --ocr=LANG takes a tesseract language list and nothing that could
// name a path.
TEST(ServeOptions, ReadsOcrAndItsLanguages) {
    struct Case {
        std::vector<std::string> args;
        bool ok, ocr;
        const char* lang;
    };
    // Without the option the language is still "eng". An equals sign with nothing after it is an
    // error, not a request for the default, and "eng+" fails because its second part is empty.
    const Case cases[] = {
        {{}, true, false, "eng"},
        {{"--ocr"}, true, true, "eng"},
        {{"--ocr=deu+eng"}, true, true, "deu+eng"},
        {{"--ocr=chi_sim"}, true, true, "chi_sim"},
        {{"--ocr="}, false, false, ""},
        {{"--ocr=../../tmp/x"}, false, false, ""},
        {{"--ocr=eng+"}, false, false, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {"serve", "--simulate"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        // The pointers lead into the strings of `words`, which must not change from here on. No
        // null pointer ends the list, so the parser has to go by the count.
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        ServeOptions o;
        std::string error;
        const std::string label = c.args.empty() ? "(none)" : c.args[0];
        ASSERT_EQ(ParseServeOptions(int(argv.size()), argv.data(), &o, &error), c.ok)
            << label << ": " << error;
        // For a refused command line the error text must name the option at fault. The options
        // themselves are not looked at, since parsing stopped partway.
        if (!c.ok) {
            EXPECT_NE(error.find("--ocr"), std::string::npos) << label << ": " << error;
            continue;
        }
        EXPECT_EQ(o.ocr, c.ocr) << label;
        EXPECT_EQ(o.ocr_lang, c.lang) << label;
    }
}

TEST(ServeOptions, ParsesListenAddresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // A missing port means 8090, a missing host stays empty, and port 0 is accepted as given. "::"
    // must be taken as an address and not as an empty host followed by a port. A colon with
    // nothing behind it, a port above 65535, an open bracket and a host name are refused.
    const Case cases[] = {
        {"192.168.1.5:9000", true, "192.168.1.5", 9000},
        {"192.168.1.5", true, "192.168.1.5", 8090},
        {"[::1]:8091", true, "::1", 8091},
        {"[::]", true, "::", 8090},
        {"::", true, "::", 8090},
        {":8095", true, "", 8095},
        {"127.0.0.1:0", true, "127.0.0.1", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:70000", false, "", 0},
        {"[::1", false, "", 0},
        {"printer.local:8090", false, "", 0},
    };
    for (const Case& c : cases) {
        ListenAddress a;
        EXPECT_EQ(ParseListen(c.text, &a), c.ok) << c.text;
        // Host and port are compared after a successful parse only, so the empty values in the
        // refused rows are fillers.
        if (c.ok) {
            EXPECT_EQ(a.host, c.host) << c.text;
            EXPECT_EQ(a.port, c.port) << c.text;
        }
    }
}

// A writer whose bytes nobody takes gives up after the stall time; bytes taken restart it.
TEST(PagePipe, AWriterStallsOnlyWhileNothingIsTaken) {
    // 64 bytes cannot fit into a pipe of 16, so the write has to wait for a reader that never
    // comes and returns false once 50 ms pass without progress.
    PagePipe pipe(16);
    const uint8_t data[64] = {};
    EXPECT_FALSE(pipe.Write(data, sizeof data, std::chrono::milliseconds(50)));

    PagePipe fed(16);
    // The reader needs its own thread: Write returns only when the remaining bytes have found
    // room, so taking them afterwards on this thread would never happen.
    std::thread reader([&] {
        std::vector<uint8_t> got;
        size_t total = 0;
        // The total is tested first, so the loop ends after 64 bytes without one more Take that
        // would wait for the close.
        while (total < 64 && fed.Take(&got, 8, std::chrono::seconds(5)) == PagePipe::Read::Data)
            total += got.size();
        EXPECT_EQ(total, 64u);
    });
    EXPECT_TRUE(fed.Write(data, sizeof data, std::chrono::seconds(5)));
    fed.Close();
    reader.join();
    std::vector<uint8_t> rest;
    // Everything was taken and the pipe closed, so the answer is End. A pipe that was merely empty
    // would be a different case, which is why Close comes before this.
    EXPECT_EQ(fed.Take(&rest, 8, std::chrono::milliseconds(10)), PagePipe::Read::End);

    PagePipe broken(16);
    broken.Break();
    // Four bytes would fit into the empty pipe, so the refusal comes from the break and not from a
    // lack of room.
    EXPECT_FALSE(broken.Write(data, 4, std::chrono::seconds(5)));
    // The reader must be able to tell a broken page from a finished one: Broken here, End after a
    // normal close.
    EXPECT_EQ(broken.Take(&rest, 8, std::chrono::seconds(5)), PagePipe::Read::Broken);
}

}  // namespace
