// A file being written: where the image goes (output_file.h) and its encoder.
#pragma once

#include <memory>
#include <string>

#include "image_writer.h"
#include "options.h"
#include "output_file.h"

namespace ktscan_cli {

struct Destination {
    OutputFile file;
    std::unique_ptr<ImageWriter> writer;

    // False with the reason (empty when `interrupted` ended the wait for a FIFO's reader).
    bool Open(const std::string& name, Format format, int jpeg_quality, std::string* error,
              bool (*interrupted)() = nullptr) {
        if (!file.Open(name, error, interrupted)) return false;
        writer = std::make_unique<ImageWriter>(format, file.Stream(), jpeg_quality, file.Label());
        return true;
    }
    // Completes the encoding and gives the file its name; on failure nothing is left under the
    // name (beyond what a direct destination already got).
    bool Close(std::string* error) {
        if (!writer->Finish()) {
            *error = writer->Error();
            file.Discard();
            return false;
        }
        return file.Commit(error);
    }
};

}  // namespace ktscan_cli
