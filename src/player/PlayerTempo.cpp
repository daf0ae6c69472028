/*
 * Runs 16-bit stereo sound through a libavfilter chain and queues the result as bytes for the
 * caller to collect. Push builds the chain when there is none or when tempo or rate changed, feeds
 * it one chunk and lets Drain move whatever is ready into the queue. Pull empties the queue and
 * works out file times from the count of samples handed out, not from the filter's timestamps.
 * Queue, counters and chain belong to one stretch and are reset together, so one tempo and one
 * origin hold for all queued sound.
 */
#include "player/PlayerTempo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace {
constexpr int kFrameBytes = 4;  // one stereo sample of two 16-bit channels
}

PlayerTempo::~PlayerTempo() {
    FreeGraph();
    av_frame_free(&frame);
}

void PlayerTempo::FreeGraph() {
    // Also sets graph to null, which Push tests to decide whether to build a new one.
    avfilter_graph_free(&graph);  // frees the filters with it
    source = nullptr;
    sink = nullptr;
    graphTempo = 0;
    graphRate = 0;
}

void PlayerTempo::Reset() {
    FreeGraph();
    samplesIn = 0;
    samplesTaken = 0;
    origin = 0;
    out.clear();
    outRead = 0;
}

bool PlayerTempo::MakeGraph(double tempo, int sampleRate) {
    FreeGraph();
    if (!frame && !(frame = av_frame_alloc())) {
        return false;
    }
    graph = avfilter_graph_alloc();
    if (!graph) {
        return false;
    }
    // One thread: the chunks are small, and the feed must not start threads of its own.
    graph->nb_threads = 1;
    char args[160];
    std::snprintf(args, sizeof args,
                  "sample_rate=%d:sample_fmt=s16:channel_layout=stereo:time_base=1/%d", sampleRate,
                  sampleRate);
    if (avfilter_graph_create_filter(&source, avfilter_get_by_name("abuffer"), "in", args, nullptr,
                                     graph) < 0 ||
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr,
                                     nullptr, graph) < 0) {
        FreeGraph();
        return false;
    }
    // Named from the chain's point of view: the source's open output feeds the chain's unlabelled
    // input, "in", and the chain's output, "out", ends in the sink.
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    bool ok = outputs && inputs;
    if (ok) {
        outputs->name = av_strdup("in");
        outputs->filter_ctx = source;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink;
        char chain[160];
        std::snprintf(chain, sizeof chain,
                      "atempo=tempo=%.6f,aformat=sample_fmts=s16:channel_layouts=stereo", tempo);
        ok = avfilter_graph_parse_ptr(graph, chain, &inputs, &outputs, nullptr) >= 0 &&
             avfilter_graph_config(graph, nullptr) >= 0;
    }
    // The parser takes both lists and hands back what it left unlinked, so they are freed on
    // success and failure alike.
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (!ok) {
        FreeGraph();
        return false;
    }
    graphTempo = tempo;
    graphRate = sampleRate;
    return true;
}

bool PlayerTempo::Push(const uint8_t* data, int bytes, double seconds, double tempo,
                       int sampleRate) {
    const int samples = bytes / kFrameBytes;
    if (samples <= 0 || sampleRate <= 0) {
        return false;
    }
    if (!graph || tempo != graphTempo || sampleRate != graphRate) {
        // A new stretch: what the old graph held is dropped with it.
        Reset();
        if (!MakeGraph(tempo, sampleRate)) {
            return false;
        }
        origin = seconds;
    }
    av_frame_unref(frame);
    frame->format = AV_SAMPLE_FMT_S16;
    frame->sample_rate = sampleRate;
    frame->nb_samples = samples;
    av_channel_layout_default(&frame->ch_layout, 2);
    // The source's time base is 1/sampleRate, so a running sample count serves as the timestamp.
    frame->pts = samplesIn;
    if (av_frame_get_buffer(frame, 0) < 0) {
        return false;
    }
    std::memcpy(frame->data[0], data, static_cast<size_t>(samples) * kFrameBytes);
    samplesIn += samples;
    // On success the filter takes over the buffer and leaves frame blank, so Drain can receive
    // output in the same frame.
    if (av_buffersrc_add_frame(source, frame) < 0) {
        av_frame_unref(frame);
        return false;
    }
    Drain();
    return true;
}

void PlayerTempo::Drain() {
    if (outRead > 0 && outRead == out.size()) {
        out.clear();
        outRead = 0;
    }
    // Ends when the sink wants more input; atempo holds some sound back, so a successful Push may
    // add nothing to the queue.
    while (av_buffersink_get_frame(sink, frame) >= 0) {
        const size_t n = static_cast<size_t>(frame->nb_samples) * kFrameBytes;
        const uint8_t* p = frame->data[0];
        out.insert(out.end(), p, p + n);
        av_frame_unref(frame);
    }
}

int PlayerTempo::Pull(uint8_t* dst, int maxBytes, double* seconds) {
    int n = std::min(Pending(), maxBytes);
    // Rounds down to whole stereo samples: room for 10 bytes yields 8.
    n -= n % kFrameBytes;
    if (n <= 0) {
        return 0;
    }
    std::memcpy(dst, out.data() + outRead, static_cast<size_t>(n));
    outRead += static_cast<size_t>(n);
    // Each stretched sample stands for `tempo` samples of the file.
    *seconds = origin + static_cast<double>(samplesTaken) * graphTempo / graphRate;
    samplesTaken += n / kFrameBytes;
    if (outRead == out.size()) {
        out.clear();
        outRead = 0;
    }
    return n;
}
