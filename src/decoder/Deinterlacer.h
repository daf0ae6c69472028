#pragma once

#include <cstdint>
#include <deque>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;

// Interlaced pictures made whole with libavfilter's bwdif, one picture out for each picture in
// (send_frame), in the same order, each with its own times; pictures not flagged interlaced pass
// untouched. The field order is each picture's own (its top_field_first flag). bwdif looks one
// picture ahead: a picture comes out once the next one went in, or at Flush.
//
// Not thread-safe: the owner serialises its calls (the video decoder's codec lock).
class Deinterlacer {
public:
    Deinterlacer() = default;
    ~Deinterlacer() { Close(); }
    Deinterlacer(const Deinterlacer&) = delete;
    Deinterlacer& operator=(const Deinterlacer&) = delete;

    void Close();
    // Forgets the pictures held (after a seek): the next one starts a new sequence.
    void Reset();
    // Takes a reference to the picture. A picture of another size or format than the ones
    // before starts a new sequence. False when the filter cannot take it (the picture is
    // then not kept).
    bool Push(const AVFrame* picture);
    // No more pictures in this sequence: the last one held comes out.
    void Flush();
    // The next picture out into `out` (which is unreferenced first): 0, AVERROR(EAGAIN) when
    // the filter needs the next picture first, AVERROR_EOF after Flush when all came out.
    int Pull(AVFrame* out);

private:
    bool Build(const AVFrame* picture);

    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    int width = 0, height = 0, format = -1;
    bool flushed = false;
    int64_t count = 0;  // pictures pushed since Build: the filter's presentation times
    // The times of the pictures pushed and not yet pulled, oldest first: each picture out
    // takes the next (bwdif doubles its presentation times).
    struct Times {
        int64_t pts, bestEffort, duration;
    };
    std::deque<Times> pending;
};
