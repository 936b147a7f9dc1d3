/*
 * Compresses rows of pixels to JPEG with libjpeg and passes the result to a ByteSink in blocks.
 * The calls must come in the order Begin, WriteRow for each row, Finish. The library's callbacks
 * reach the encoder's State through client_data. An error in a callback jumps back to the setjmp
 * of the method then running, which sets `error_` and returns false.
 */
#include "byte_sink.h"

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <csetjmp>
#include <vector>

namespace ktscan_cli {

// ---- JPEG -------------------------------------------------------------------------------------

namespace {
constexpr size_t kJpegBuffer = 65536;
}

// libjpeg keeps pointers to `jerr`, `dest` and the State itself, so this object must stay at one
// address while encoding; it lives on the heap for that.
struct JpegEncoder::State {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    jpeg_destination_mgr dest{};
    // Set again by each method that calls libjpeg, because a jump is valid only while the function
    // that called setjmp is still running.
    std::jmp_buf jump;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kJpegBuffer);
    ByteSink sink;
    bool sink_failed = false;
    char message[JMSG_LENGTH_MAX] = {};
    bool created = false;

    static State* Of(j_compress_ptr c) { return static_cast<State*>(c->client_data); }
    // Replaces the library's own handler, which ends the process. libjpeg does not expect this
    // function to return.
    static void OnError(j_common_ptr c) {
        State* s = static_cast<State*>(c->client_data);
        (*c->err->format_message)(c, s->message);
        std::longjmp(s->jump, 1);
    }
    static void OnMessage(j_common_ptr, int) {}
    static void InitDestination(j_compress_ptr c) {
        State* s = Of(c);
        c->dest->next_output_byte = s->buffer.data();
        c->dest->free_in_buffer = s->buffer.size();
    }
    // Called when the buffer is full. The whole buffer is written whatever free_in_buffer says, as
    // libjpeg requires, and then starts afresh.
    static boolean EmptyBuffer(j_compress_ptr c) {
        State* s = Of(c);
        if (!s->sink(s->buffer.data(), s->buffer.size())) {
            s->sink_failed = true;
            std::longjmp(s->jump, 1);
        }
        InitDestination(c);
        return TRUE;
    }
    // Writes what is left at the end: with 65000 of 65536 bytes still free, 536 go out.
    static void TermDestination(j_compress_ptr c) {
        State* s = Of(c);
        const size_t n = s->buffer.size() - c->dest->free_in_buffer;
        if (n && !s->sink(s->buffer.data(), n)) {
            s->sink_failed = true;
            std::longjmp(s->jump, 1);
        }
    }
};

JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {}

JpegEncoder::~JpegEncoder() {
    if (state_->created) jpeg_destroy_compress(&state_->cinfo);
}

bool JpegEncoder::Begin(uint32_t width, uint32_t height, int components, uint32_t dpi_x,
                        uint32_t dpi_y, int quality, ByteSink sink) {
    State& s = *state_;
    s.sink = std::move(sink);
    s.cinfo.err = jpeg_std_error(&s.jerr);
    s.jerr.error_exit = &State::OnError;
    s.jerr.emit_message = &State::OnMessage;
    s.cinfo.client_data = &s;
    // In place before the first library call, since jpeg_create_compress can itself report an
    // error.
    if (setjmp(s.jump)) {
        error_ = s.sink_failed ? "writing the image failed"
                               : std::string("JPEG encoding failed: ") + s.message;
        return false;
    }
    jpeg_create_compress(&s.cinfo);
    s.created = true;
    // jpeg_create_compress clears the structure apart from the error handler and client_data, so
    // everything else is set after it.
    s.dest.init_destination = &State::InitDestination;
    s.dest.empty_output_buffer = &State::EmptyBuffer;
    s.dest.term_destination = &State::TermDestination;
    s.cinfo.dest = &s.dest;
    s.cinfo.image_width = width;
    s.cinfo.image_height = height;
    s.cinfo.input_components = components;
    s.cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on the input colour space and reset the density, so the one is set
    // before this call and the other after.
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, quality, TRUE);
    s.cinfo.density_unit = 1;  // dots per inch
    s.cinfo.X_density = static_cast<UINT16>(dpi_x);
    s.cinfo.Y_density = static_cast<UINT16>(dpi_y);
    jpeg_start_compress(&s.cinfo, TRUE);
    return true;
}

bool JpegEncoder::WriteRow(const uint8_t* row) {
    State& s = *state_;
    if (setjmp(s.jump)) {
        error_ = s.sink_failed ? "writing the image failed"
                               : std::string("JPEG encoding failed: ") + s.message;
        return false;
    }
    JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};
    jpeg_write_scanlines(&s.cinfo, rows, 1);
    return true;
}

bool JpegEncoder::Finish() {
    State& s = *state_;
    if (setjmp(s.jump)) {
        error_ = s.sink_failed ? "writing the image failed"
                               : std::string("JPEG encoding failed: ") + s.message;
        return false;
    }
    // Fails if fewer rows were written than the height given to Begin; otherwise it sends the rest
    // through TermDestination.
    jpeg_finish_compress(&s.cinfo);
    return true;
}

}  // namespace ktscan_cli
