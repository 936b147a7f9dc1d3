/*
 * Builds two word lists, one parsed from a whitespace-separated text file and one scraped from the
 * HTML that pdftotext writes to a scratch file, and scores the first against the second. Each list
 * keeps the units of its source, so pixels become points only at the comparison in FoundWords.
 */
#include "pdf_words.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "run_tool.h"

namespace cli_test {

namespace {
const std::string kPdfToText = "/usr/bin/pdftotext";
}  // namespace

std::vector<Word> ReadTruthWords(const std::string& path) {
    std::vector<Word> words;
    std::ifstream in(path);
    // Refilled for each record; reading stops at the first one that does not parse, and a file
    // that cannot be opened gives an empty list.
    Word w;
    while (in >> w.text >> w.left >> w.top >> w.right >> w.bottom) words.push_back(w);
    return words;
}

std::vector<Word> PdfWords(const std::string& pdf, int page, const std::string& scratch) {
    const std::string p = std::to_string(page);
    RunResult r = cli_test::Run(kPdfToText, {"-bbox", "-f", p, "-l", p, pdf, scratch}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(scratch);
    std::stringstream all;
    all << in.rdbuf();
    // The regex iterators point into this string, so it has to outlive the loop.
    const std::string html = all.str();
    const std::regex word(
        "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)"
        "</word>");
    std::vector<Word> words;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), word);
         it != std::sregex_iterator(); ++it)
        words.push_back({(*it)[5], std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]),
                         std::stod((*it)[4])});
    return words;
}

double FoundWords(const std::vector<Word>& truth, const std::vector<Word>& pdf,
                  std::string* missed) {
    // A truth edge at pixel 600 lands at 72 points and may be off by about 2.83 points, some 24
    // pixels.
    constexpr double kPointsPerPixel = 72.0 / 600, kTolerance = 72 / 25.4;  // 1 mm in points
    size_t found = 0;
    for (const Word& t : truth) {
        bool hit = false;
        for (const Word& p : pdf)
            hit = hit ||
                  (p.text == t.text && std::abs(p.left - t.left * kPointsPerPixel) <= kTolerance &&
                   std::abs(p.right - t.right * kPointsPerPixel) <= kTolerance &&
                   std::abs(p.top - t.top * kPointsPerPixel) <= kTolerance &&
                   std::abs(p.bottom - t.bottom * kPointsPerPixel) <= kTolerance);
        if (hit)
            ++found;
        else
            *missed += " " + t.text;
    }
    // An empty truth list scores 0, so an unreadable truth file cannot look like a full match.
    return truth.empty() ? 0 : double(found) / double(truth.size());
}

}  // namespace cli_test
