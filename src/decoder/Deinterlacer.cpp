/*
 * Runs decoded pictures through a small libavfilter graph (buffer, bwdif, buffersink) and puts the
 * stream's own times back on what comes out. Push builds the graph from the first picture's size
 * and format and queues that picture's times; Pull fetches a finished picture and stamps it with
 * the oldest queued times. The filter itself sees just a running counter. Flush ends the sequence,
 * and the Push after it starts a fresh graph.
 */
#include "decoder/Deinterlacer.h"

#include <cstdio>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}

// Freeing the graph frees its filter contexts too and nulls graph, so source and sink are only
// cleared; the null graph makes the next Push build anew.
void Deinterlacer::Close() {
    avfilter_graph_free(&graph);
    source = nullptr;
    sink = nullptr;
    format = -1;
    flushed = false;
    count = 0;
    pending.clear();
}

void Deinterlacer::Reset() {
    Close();
}

bool Deinterlacer::Build(const AVFrame* picture) {
    Close();
    graph = avfilter_graph_alloc();
    if (!graph) {
        return false;
    }
    graph->nb_threads = 1;  // the decoder's threads are busy enough
    // The source's time base is only carried along: the pictures' own times are kept apart.
    char args[256];
    const AVRational sar =
        picture->sample_aspect_ratio.num > 0 ? picture->sample_aspect_ratio : AVRational{1, 1};
    std::snprintf(args, sizeof args,
                  "video_size=%dx%d:pix_fmt=%d:time_base=1/90000:pixel_aspect=%d/%d",
                  picture->width, picture->height, picture->format, sar.num, sar.den);
    AVFilterContext* bwdif = nullptr;
    if (avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", args, nullptr,
                                     graph) < 0 ||
        avfilter_graph_create_filter(&bwdif, avfilter_get_by_name("bwdif"), "bwdif",
                                     "mode=send_frame:parity=auto:deint=interlaced", nullptr,
                                     graph) < 0 ||
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                     nullptr, graph) < 0 ||
        avfilter_link(source, 0, bwdif, 0) < 0 || avfilter_link(bwdif, 0, sink, 0) < 0 ||
        avfilter_graph_config(graph, nullptr) < 0) {
        Close();
        return false;
    }
    width = picture->width;
    height = picture->height;
    format = picture->format;
    return true;
}

bool Deinterlacer::Push(const AVFrame* picture) {
    // A graph that was told of the end takes no more pictures, so flushed forces a rebuild just as
    // a new size does.
    if (!graph || flushed || picture->width != width || picture->height != height ||
        picture->format != format) {
        if (!Build(picture)) {
            return false;
        }
    }
    AVFrame* ref = av_frame_clone(picture);
    if (!ref) {
        return false;
    }
    const Times times{picture->pts, picture->best_effort_timestamp, picture->pkt_duration};
    // Increasing times for the filter, whatever the stream's are.
    ref->pts = count++;
    // With no flags the source takes over the reference's buffers and the free below drops the
    // emptied frame; after a refusal it drops the reference as well.
    const int r = av_buffersrc_add_frame_flags(source, ref, 0);
    av_frame_free(&ref);
    if (r < 0) {
        return false;
    }
    // Queued once the filter has accepted the picture, so a refused one cannot shift the times of
    // those after it.
    pending.push_back(times);
    return true;
}

void Deinterlacer::Flush() {
    if (graph && !flushed) {
        // A refused end only means the graph has already ended.
        if (av_buffersrc_add_frame_flags(source, nullptr, 0) < 0) {
            pending.clear();
        }
    }
    flushed = true;
}

int Deinterlacer::Pull(AVFrame* out) {
    av_frame_unref(out);
    if (!graph) {
        return flushed ? AVERROR_EOF : AVERROR(EAGAIN);
    }
    const int r = av_buffersink_get_frame(sink, out);
    if (r < 0) {
        // Nothing more can arrive after Flush, so a filter that still asks for input counts as
        // ended and a draining loop stops.
        return r == AVERROR(EAGAIN) && flushed ? AVERROR_EOF : r;
    }
    if (!pending.empty()) {
        out->pts = pending.front().pts;
        out->best_effort_timestamp = pending.front().bestEffort;
        out->pkt_duration = pending.front().duration;
        pending.pop_front();
    }
    return 0;
}
