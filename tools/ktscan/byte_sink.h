// Streaming encoders for the JPEG and PDF writers: bytes go to a sink as they are produced, so
// no image is ever held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace ktscan_cli {

// Receives encoded bytes; false when they could not be written.
using ByteSink = std::function<bool(const uint8_t* data, size_t size)>;

// A sink that writes to `out` (not owned).
ByteSink FileSink(FILE* out);

// Baseline JPEG through libjpeg-turbo, one line at a time (8-bit RGB or gray).
class JpegEncoder {
  public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    bool Begin(uint32_t width, uint32_t height, int components, uint32_t dpi_x, uint32_t dpi_y,
               int quality, ByteSink sink);
    bool WriteRow(const uint8_t* row);
    bool Finish();
    const std::string& Error() const { return error_; }

    struct State;

  private:
    std::unique_ptr<State> state_;
    std::string error_;
};

// A zlib (deflate) stream, one block of bytes at a time.
class DeflateEncoder {
  public:
    DeflateEncoder();
    ~DeflateEncoder();
    DeflateEncoder(const DeflateEncoder&) = delete;
    DeflateEncoder& operator=(const DeflateEncoder&) = delete;

    bool Begin(ByteSink sink);
    bool Write(const uint8_t* data, size_t size);
    bool Finish();
    const std::string& Error() const { return error_; }

    struct State;

  private:
    bool Pump(int flush);
    std::unique_ptr<State> state_;
    std::string error_;
};

}  // namespace ktscan_cli
