// The words of a searchable PDF against the words a test printed on its page: the printed truth
// as make_text_page.py writes it, the PDF's text layer as poppler's pdftotext reads it.
#pragma once

#include <string>
#include <vector>

namespace cli_test {

// A word on a page and its box: in 600-dpi pixels for the printed truth, in points (1/72 inch)
// from the top left for what pdftotext reads.
struct Word {
    std::string text;
    double left, top, right, bottom;
};

// The words make_text_page.py printed (its WORDS.tsv).
std::vector<Word> ReadTruthWords(const std::string& path);

// The words of page `page` with their boxes, as `pdftotext -bbox` gives them (`scratch` is a
// file for its output).
std::vector<Word> PdfWords(const std::string& pdf, int page, const std::string& scratch);

// The share of the printed words that the PDF's text layer has, spelled alike and with every
// edge of its box within 1 mm of the printed ink; `missed` gets the others.
double FoundWords(const std::vector<Word>& truth, const std::vector<Word>& pdf,
                  std::string* missed);

}  // namespace cli_test
