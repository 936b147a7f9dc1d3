/*
 * Builds the tool's general help and the help of its scan command as complete strings, and leaves
 * printing to the caller. Each text is mostly fixed literals, joined at run time with the pieces
 * that are kept elsewhere: the words about device names and the size of the scan area. The two
 * functions share no state and can be called in any order. Defaults, ranges and exit codes in the
 * literals are plain words, so a change to the behaviour they describe has to be made here by hand
 * as well.
 */
#include <cstdio>
#include <string>

#include "options.h"
#include "scanner_list.h"

namespace ktscan_cli {

// The serve line is left out on Windows by the #ifndef inside the argument list, which is allowed
// because std::string( is a constructor call and not a macro. The first literal is wrapped in
// std::string so that + joins strings. The text of DeviceNamesHelp() has to end with a newline, or
// the closing sentence would run on from its last line.
std::string MainHelp() {
    return std::string(
               "usage: ktscan COMMAND [OPTIONS]\n"
               "Scans with the KT-30872P flatbed scanner through the ktscan driver.\n"
               "\n"
               "Commands:\n"
               "  scan        scan a page (or a batch) to PNG, PNM, TIFF, JPEG or PDF\n"
               "  calibrate   rebuild the calibration cache\n"
               "  status      calibration status, cache file and the driver's last error\n"
               "  buttons     watch the front-panel buttons\n"
               "  selftest    register and memory self-test\n"
               "  test N      run service test N\n"
               "  info        what the scanner can do\n"
               "  lamp on|off [red|green|blue]   switch the lights\n"
               "  list        the scanners found (USB scanners of the device list, ktscan-sim)\n"
               "  udev-rule   the udev rule that gives you access to the listed USB scanners\n"
#ifndef _WIN32
               "  serve       serve the scanner on the network, to phones and other computers\n"
#endif
               "\n") +
           DeviceNamesHelp() + "'ktscan COMMAND --help' describes each command.\n";
}

// Option names start at the left and descriptions after 26 characters, with continuation lines
// indented by 26 spaces; a new option should keep to that column. The "-d, --device NAME" literal
// stops exactly there without a newline, so DeviceOptionHelp() supplies the rest of that line, and
// must end it before "-L" begins.
std::string ScanHelp() {
    // Only the area sentence needs formatting, so it is made on its own. The sentence is around 90
    // characters long, well inside the buffer, and snprintf would cut a longer one short rather
    // than write past the end.
    char area[256];
    // The millimetres come from the constants, but the pixel counts are typed into the text, so
    // the two must be changed together. As a check, 5104 pixels at 600 dpi are 5104 / 600 x 25.4 =
    // 216.07 mm, and 7016 pixels are 297.01 mm.
    std::snprintf(area, sizeof area,
                  "The scan area is %.2f mm wide and %.2f mm long (5104 x 7016 pixels at "
                  "600 dpi).\n",
                  kAreaWidthMm, kAreaHeightMm);
    // This text does not pass through a printf format, so names such as photo-%02d.jpg and
    // out%d.pnm stand as they should appear; a caller must print it as data, or each %d would be
    // taken for a conversion. The 4 seconds of --sim-press are the one second PressLoop holds the
    // button plus its 3 second wait: 2@5 presses button 2 at 5 seconds, releases it at 6 and
    // presses it again at 9. The exit codes follow the signal numbers: 128 + 2 for Ctrl-C, 128 +
    // 15 for SIGTERM, 128 + 1 for SIGHUP.
    return std::string(
               "usage: ktscan scan [OPTIONS]\n"
               "Scans one page (or a batch of pages) and writes it as PNG, PNM, TIFF, JPEG or\n"
               "PDF. 'ktscan scan -A' lists every option with its values.\n"
               "\n"
               "Scanner:\n"
               "  -d, --device NAME       ") +
           DeviceOptionHelp() +
           std::string(
               "  -L, --list-devices      list the scanners found (as 'ktscan list')\n"
               "      --document FILE     virtual scanner: a PNG/PNM page at 600 dpi on the\n"
               "                          glass instead of the test chart\n"
               "      --sim-fail-after N  virtual scanner: the link breaks after N lines\n"
               "      --sim-press B@S     virtual scanner: button B (1-3) is pressed after S\n"
               "                          seconds and again every 4 seconds\n"
               "\n"
               "Image:\n"
               "      --mode Color|Gray|Lineart   (default Color; any unique prefix, any case)\n"
               "                          Gray is the scanner's gray, taken with the green\n"
               "                          light: red ink comes out dark, yellow vanishes\n"
               "      --color-filter Red|Green|Blue|Luminance   the light of Gray and Lineart\n"
               "                          (default Green); Red and Blue keep that channel of\n"
               "                          a colour scan, Luminance weighs all three as TV\n"
               "                          gray does (0.299 R + 0.587 G + 0.114 B)\n"
               "      --resolution DPI    75, 150, 300 or 600, the scanner's own (default 300);\n"
               "                          or 50, 100, 200 or 400, scanned at 150, 300, 600\n"
               "                          and 600 dpi and reduced as the lines come in\n"
               "                          (the mean of the pixels each covers)\n"
               "      --y-resolution LPI  any of those or 1200 (default: --resolution)\n"
               "  -l MM, -t MM            left and top edge of the area (default 0)\n"
               "  -x MM, -y MM            width and length of the area (default: to the end)\n"
               "      --page A4|A5|Letter|Legal   the area of a page at the top left corner\n"
               "                          (a Legal page as far as the glass goes)\n"
               "      --preview           a quick look: the whole glass at 75 dpi\n"
               "      --threshold N       line art: 1 (dark) to 255, default 128\n"
               "      --invert            inverted tones\n"
               "      --gamma FILE        tone tables: 16-bit little-endian entries 0 to 65535\n"
               "                          (the high byte is the output level), 4096 or 65536\n"
               "                          per table, one table or red, green, blue\n") +
           area +
           "\n"
           "Output:\n"
           "      --format png|pnm|tiff|jpeg|pdf  the format; without it, the -o name's\n"
           "                          extension (.png .pnm .pgm .ppm .pbm .tif .tiff .jpg\n"
           "                          .jpeg .pdf) tells it, and standard output gets pnm;\n"
           "                          a --format and a known extension that disagree, or a\n"
           "                          .pgm/.ppm/.pbm name for another mode, are refused;\n"
           "                          TIFF is deflate-compressed, line art CCITT G4\n"
           "      --jpeg-quality N    JPEG and PDF: 1 to 100 (default 75)\n"
           "  -o, --output-file FILE  the image file; - or none: standard output\n"
           "      --ocr               PDF: a searchable document; the recognised words lie\n"
           "                          invisibly under the printed ones (tesseract)\n"
           "      --ocr-lang LANG     the languages to read, e.g. deu+eng (default eng)\n"
           "      --photos            every photo on the glass (on the white lid, at least\n"
           "                          10 mm each way and 5 mm apart), straightened and cut\n"
           "                          out at --resolution: -o NAME with one %d for a file\n"
           "                          each (photo-%02d.jpg), or a PDF for a page each\n"
           "      --crop              the same for one document: cut to its edges, straight\n"
           "  -p, --progress          show progress on standard error\n"
           "      --batch[=NAME]      scan several pages to NAME, which holds one %d for\n"
           "                          the page number, with a width if wanted (pg-%03d.png);\n"
           "                          default out%d.pnm (or the --format); a .pdf NAME\n"
           "                          without %d gets every page in one document\n"
           "      --batch-start N     number of the first page (default 1)\n"
           "      --batch-count N     number of pages (default 1, or until stopped with\n"
           "                          --batch-prompt or --on-button)\n"
           "      --batch-prompt      ask for <RETURN> before each page; Ctrl-D ends\n"
           "      --on-button         wait for a front-panel button before each page\n"
           "  -A, --all-options       list every option with its values\n"
           "\n"
           "Ctrl-C cancels: the scan stops, the carriage returns home and no partial file is\n"
           "left (standard output, a FIFO or a device keeps what it got, marked incomplete);\n"
           "a multi-page PDF cut short keeps its complete pages.\n"
           "A symbolic link at the -o name is followed (its target gets the image).\n"
           "Exit status: 0 done, 1 scanner or driver failure, 2 bad arguments or an output\n"
           "that cannot be written, 128 + the signal that stopped it (130 Ctrl-C, 143 SIGTERM,\n"
           "129 SIGHUP).\n";
}

}  // namespace ktscan_cli
