// The byte sinks' file sink and the zlib stream (PDF, and PNG in the Windows build).
#include <zlib.h>

#include <vector>

#include "byte_sink.h"

namespace ktscan_cli {

// The sink borrows `out` and does not close it, so the FILE must stay open while the sink is in
// use. A short write counts as a failure.
ByteSink FileSink(FILE* out) {
    return
        [out](const uint8_t* data, size_t size) { return std::fwrite(data, 1, size, out) == size; };
}

// ---- deflate ----------------------------------------------------------------------------------

struct DeflateEncoder::State {
    // zlib's internal state points back to this struct, so its address must not change between
    // deflateInit and deflateEnd; keeping State on the heap ensures that.
    z_stream z{};
    bool created = false;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    ByteSink sink;
};

DeflateEncoder::DeflateEncoder() : state_(std::make_unique<State>()) {}

DeflateEncoder::~DeflateEncoder() {
    if (state_->created) deflateEnd(&state_->z);
}

bool DeflateEncoder::Begin(ByteSink sink) {
    state_->sink = std::move(sink);
    if (deflateInit(&state_->z, Z_DEFAULT_COMPRESSION) != Z_OK) {
        error_ = "zlib could not be set up";
        return false;
    }
    state_->created = true;
    return true;
}

// Calls deflate until it leaves room in the buffer, which means the input is used up, or with
// Z_FINISH until the stream's end is written. Output of exactly 65536 bytes costs one more round,
// which may return Z_BUF_ERROR with n == 0; that is no failure, so only Z_STREAM_ERROR stops the
// loop.
bool DeflateEncoder::Pump(int flush) {
    State& s = *state_;
    int r = Z_OK;
    do {
        s.z.next_out = s.buffer.data();
        s.z.avail_out = static_cast<uInt>(s.buffer.size());
        r = deflate(&s.z, flush);
        if (r == Z_STREAM_ERROR) {
            error_ = "deflate failed";
            return false;
        }
        const size_t n = s.buffer.size() - s.z.avail_out;
        if (n && !s.sink(s.buffer.data(), n)) {
            error_ = "writing the image failed";
            return false;
        }
    } while (s.z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
    return true;
}

bool DeflateEncoder::Write(const uint8_t* data, size_t size) {
    state_->z.next_in = const_cast<Bytef*>(data);
    state_->z.avail_in = static_cast<uInt>(size);
    return Pump(Z_NO_FLUSH);
}

bool DeflateEncoder::Finish() {
    state_->z.next_in = nullptr;
    state_->z.avail_in = 0;
    return Pump(Z_FINISH);
}

}  // namespace ktscan_cli
