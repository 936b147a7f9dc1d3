/*
 * Builds the eSCL answers as pugixml trees and returns them as UTF-8 text. Root starts a document
 * with its declaration, namespaces and version, Add hangs elements below it, and Save turns the
 * tree into a string. The functions keep no state between calls: what varies comes in through the
 * arguments, and the fixed abilities come from the constants here and the shared resolution list.
 * Element order follows the order of the Add calls, so moving a call changes the document.
 */
#include "escl_documents.h"

#include <pugixml.hpp>

#include <chrono>
#include <sstream>

namespace ktscan_serve {
namespace {

constexpr char kScanNs[] = "http://schemas.hp.com/imaging/escl/2011/05/03";
constexpr char kPwgNs[] = "http://www.pwg.org/schemas/2010/12/sm";
constexpr char kVersion[] = "2.63";

constexpr const char* kColorModes[] = {"BlackAndWhite1", "Grayscale8", "RGB24"};
constexpr const char* kIntents[] = {"Document", "TextAndGraphic", "Photo", "Preview"};
// The glass in 1/300 inch, and the smallest area: one pixel at the lowest resolution.
constexpr int kMaxWidth = 2552, kMaxHeight = 3508, kMinSize = 4;

// Returns the new element, so calls can nest: Add(Add(root, "scan:Platen"),
// "scan:PlatenInputCaps") makes both levels and yields the inner one. With empty text the element
// is still written, without content. pugixml escapes characters such as & and < when saving, so
// callers pass raw text.
pugi::xml_node Add(pugi::xml_node parent, const char* name, const std::string& text = {}) {
    pugi::xml_node n = parent.append_child(name);
    if (!text.empty()) n.text().set(text.c_str());
    return n;
}

std::string Num(long long v) { return std::to_string(v); }  // digits only, any locale

// The declaration is appended before the root element because nodes are saved in document order
// and XML allows it at the very start only. The names carry their "scan:" or "pwg:" prefix as
// plain text, so both xmlns attributes must be present for a reader to resolve them.
pugi::xml_node Root(pugi::xml_document& doc, const char* name) {
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child(name);
    root.append_attribute("xmlns:scan") = kScanNs;
    root.append_attribute("xmlns:pwg") = kPwgNs;
    Add(root, "pwg:Version", kVersion);
    return root;
}

std::string Save(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

// Folds the job table's states into fewer protocol states: a job that is created, scanning or
// delivering is "Processing" to the client. The switch has no default, so a compiler can warn when
// a new state is not handled; the return after it serves values outside the enumeration.
const char* EsclJobState(JobState s) {
    switch (s) {
        case JobState::Created:
        case JobState::Scanning:
        case JobState::Delivering:
            return "Processing";
        case JobState::Done:
            return "Completed";
        case JobState::Cancelled:
            return "Canceled";
        case JobState::Failed:
            return "Aborted";
    }
    return "Aborted";
}

// Must group the states as EsclJobState does, since StatusDocument writes both results for the
// same job and a client reads them together.
const char* EsclJobReason(JobState s) {
    switch (s) {
        case JobState::Created:
        case JobState::Scanning:
        case JobState::Delivering:
            return "JobScanning";
        case JobState::Done:
            return "JobCompletedSuccessfully";
        case JobState::Cancelled:
            return "JobCanceledByUser";
        case JobState::Failed:
            return "AbortedBySystem";
    }
    return "AbortedBySystem";
}

}  // namespace

std::string JobPath(const std::string& id) { return "/eSCL/ScanJobs/" + id; }

std::string CapabilitiesDocument(const ScannerIdentity& id) {
    pugi::xml_document doc;
    pugi::xml_node root = Root(doc, "scan:ScannerCapabilities");
    Add(root, "pwg:MakeAndModel", id.make_and_model);
    Add(root, "pwg:SerialNumber", id.serial);
    Add(root, "scan:UUID", id.uuid);
    Add(root, "scan:AdminURI", id.admin_url);
    Add(root, "scan:IconURI", id.icon_url);
    pugi::xml_node caps = Add(Add(root, "scan:Platen"), "scan:PlatenInputCaps");
    Add(caps, "scan:MinWidth", Num(kMinSize));
    // Sizes are in 1/300 inch whatever resolution is chosen: 2552 is about 8.5 inches and 3508
    // about 11.7. The minimum of 4 is 1/75 inch.
    Add(caps, "scan:MaxWidth", Num(kMaxWidth));
    Add(caps, "scan:MinHeight", Num(kMinSize));
    Add(caps, "scan:MaxHeight", Num(kMaxHeight));
    Add(caps, "scan:MaxScanRegions", "1");
    pugi::xml_node profile = Add(Add(caps, "scan:SettingProfiles"), "scan:SettingProfile");
    pugi::xml_node modes = Add(profile, "scan:ColorModes");
    for (const char* m : kColorModes) Add(modes, "scan:ColorMode", m);
    pugi::xml_node formats = Add(profile, "scan:DocumentFormats");
    // The same list is written twice, under two element names, so that clients reading either one
    // find the same formats.
    for (const std::string& f : id.formats) Add(formats, "pwg:DocumentFormat", f);
    for (const std::string& f : id.formats) Add(formats, "scan:DocumentFormatExt", f);
    pugi::xml_node discrete =
        Add(Add(profile, "scan:SupportedResolutions"), "scan:DiscreteResolutions");
    // X and Y are offered as equal pairs, so the list tells clients of no mixed resolution.
    for (uint16_t r : ktscan_cli::kXResolutions) {
        pugi::xml_node d = Add(discrete, "scan:DiscreteResolution");
        Add(d, "scan:XResolution", Num(r));
        Add(d, "scan:YResolution", Num(r));
    }
    Add(Add(profile, "scan:ColorSpaces"), "scan:ColorSpace", "RGB");
    pugi::xml_node intents = Add(caps, "scan:SupportedIntents");
    for (const char* i : kIntents) Add(intents, "scan:Intent", i);
    Add(caps, "scan:MaxOpticalXResolution", "600");
    Add(caps, "scan:MaxOpticalYResolution", "600");
    Add(caps, "scan:RiskyLeftMargin", "0");
    Add(caps, "scan:RiskyRightMargin", "0");
    Add(caps, "scan:RiskyTopMargin", "0");
    Add(caps, "scan:RiskyBottomMargin", "0");
    return Save(doc);
}

std::string StatusDocument(bool busy, const std::vector<JobInfo>& jobs,
                           const std::string& problem) {
    pugi::xml_document doc;
    pugi::xml_node root = Root(doc, "scan:ScannerStatus");
    Add(root, "pwg:State", busy ? "Processing" : "Idle");
    if (!problem.empty()) {
        // The scanner failed at its last use; the next job tries it again.
        pugi::xml_node reasons = Add(root, "pwg:StateReasons");
        Add(reasons, "pwg:StateReason", "other");
        Add(root, "scan:StateReasonText", problem);
    }
    pugi::xml_node list = Add(root, "scan:Jobs");
    // Read once, so that the ages of all jobs refer to the same moment. The clock is monotonic:
    // setting the system time does not alter an age. The cast below drops fractions, so 59.9
    // seconds is reported as 59.
    const auto now = std::chrono::steady_clock::now();
    for (const JobInfo& j : jobs) {
        pugi::xml_node info = Add(list, "scan:JobInfo");
        Add(info, "pwg:JobUri", JobPath(j.id));
        Add(info, "pwg:JobUuid", "urn:uuid:" + j.uuid);
        Add(info, "scan:Age",
            Num(std::chrono::duration_cast<std::chrono::seconds>(now - j.created).count()));
        // The two counts use different tests: completed is 1 for Done alone, while the number left
        // to transfer is 0 for whatever Finished accepts. A job that ended without delivering its
        // page can thus show 0 for both.
        const bool delivered = j.state == JobState::Done;
        Add(info, "pwg:ImagesCompleted", delivered ? "1" : "0");
        Add(info, "pwg:ImagesToTransfer", Finished(j.state) ? "0" : "1");
        Add(info, "pwg:JobState", EsclJobState(j.state));
        Add(Add(info, "pwg:JobStateReasons"), "pwg:JobStateReason", EsclJobReason(j.state));
        if (!j.reason.empty()) Add(info, "scan:JobStateText", j.reason);
    }
    return Save(doc);
}

std::string ImageInfoDocument(const JobInfo& job) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("scan:ScanImageInfo");
    // The root is already in the document, so the declaration has to be prepended to come out
    // first. Root is not used here, and this document carries no pwg:Version.
    pugi::xml_node decl = doc.prepend_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    root.append_attribute("xmlns:scan") = kScanNs;
    root.append_attribute("xmlns:pwg") = kPwgNs;
    Add(root, "pwg:JobUri", JobPath(job.id));
    Add(root, "pwg:JobUuid", "urn:uuid:" + job.uuid);
    Add(root, "scan:ActualWidth", Num(job.image.width));
    Add(root, "scan:ActualHeight", Num(job.image.height));
    Add(root, "scan:ActualBytesPerLine", Num(job.image.LineBytes()));
    return Save(doc);
}

}  // namespace ktscan_serve
