#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decoder/ClipInfo.h"
#include "decoder/DecoderError.h"
#include "decoder/IDecoderCallback.h"

class ClipDecoder;
struct AVFormatContext;

// One media file named by the timeline: its path and what the probe found in it (its streams,
// and why it does not play, if it does not). No decoder stays open for it: the pool opens
// decoders for the entries near the playhead.
//
// Two counts: `refs` keeps the object alive (the pool's map, every entry, and every decoder the
// worker holds for it; atomic, any thread); `entries` counts the timeline entries that name it
// (changed on the creating thread by the edits, read by the worker to close what no entry uses).
class MediaSource {
public:
    explicit MediaSource(std::string path) : path(std::move(path)) {}
    const std::string path;
    // Set by the probe (the engine's probe thread), read-only once `probed` is true: a thread
    // reads them only after it saw `probed` set (acquire).
    ClipInfo info;
    DecoderError error = DecoderError::None;
    std::atomic<bool> probed{false};
    bool Probed() const { return probed.load(std::memory_order_acquire); }

    // The demuxer the probe opened, unread, for the first decoder the worker opens on the file
    // (it then skips reading the stream info again); exchanged, so one side owns it. Kept for the
    // latest few probes only (DecoderPool::kProbedKept), closed with the source otherwise.
    std::atomic<AVFormatContext*> demuxer{nullptr};

    void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
    std::atomic<int> entries{0};

private:
    ~MediaSource();
    std::atomic<int> refs{1};
};

// The decoders of the timeline's files.
//
// A new path is only probed, on the engine's probe thread (ProbeSource): a decoder opens it (its
// stream reports go to the engine's OnVideoStreamOpened and OnAudioStreamOpened there), what it
// found is kept in the source, and it is closed again. Codecs, their threads and buffers are made
// on the worker when an entry is played, sought or prepared, and at most kMaxOpen decoders are open
// at once: the one playing, the next entry's (prepared before the cut), and the one played last (a
// step back over a cut, or a seek back and forth between two places, finds it still open). The
// least recently used goes first; a decoder whose file no entry names any more is closed at the
// next worker pass. A decoder is only ever closed on the worker and never while it plays, so the
// clock's timer never sees one close.
class DecoderPool {
public:
    static constexpr int kMaxOpen = 3;
    // Probed demuxers kept for the worker's first open, the latest first: a timeline of
    // thousands of files keeps no more files open than this.
    static constexpr size_t kProbedKept = 2;

    // The decoders' settings (immutable after Init) and where their reports go.
    struct Settings {
        IDecoderCallback* owner = nullptr;
        bool useHardware = false;
        bool convertToRgba = false;
        // Called before a decoder closes (the worker, or the owner's thread once the worker
        // has ended), so that nothing kept of it outlives it.
        std::function<void(const ClipDecoder*)> closing;
        // Makes the decoders (with one reference): the decoder of real files when not set.
        std::function<ClipDecoder*(IDecoderCallback* reports)> make;
        ClipDecoder* Make(IDecoderCallback* reports) const;
    };

    DecoderPool() = default;
    ~DecoderPool();
    DecoderPool(const DecoderPool&) = delete;
    DecoderPool& operator=(const DecoderPool&) = delete;

    void Init(const Settings& s) { settings = s; }

    // Creating thread. The source of a path, with one reference and one entry count taken for
    // the new entry; *isNew tells that the path was new: the source is then not probed yet
    // (ProbeSource), and nothing but its path may be read until Probed().
    MediaSource* AcquireSource(const char* path, bool* isNew);
    // The probing thread (the engine's probe thread; the creating thread where there is none),
    // one source at a time, each once: opens the file to describe it (its stream reports run
    // inside, to `reports`; width, height and sampleRate are the programme's, 0 until the first
    // file set them), keeps what it found in the source and sets Probed().
    void ProbeSource(MediaSource* source, int width, int height, int sampleRate,
                     IDecoderCallback* reports);
    // An entry naming the source came (split) or went (remove, merge). When the last entry
    // went, the pool forgets the path (a later edit probes it again) and closes the demuxer its
    // probe kept, when the worker has not taken it (the probing thread does so for a source
    // whose entries went while it was probed).
    void AddEntry(MediaSource* source);
    void RemoveEntry(MediaSource* source);

    // Worker only. An open decoder for the source, opened now when none is (at the given output
    // size and rate); `besides`, when not null, is not returned (a second decoder of the same
    // file, to prepare a later part of it while the first plays). Null when the file does not
    // open. Opening one may close the least recently used other than `besides` and `keep`.
    // The decoder stays owned by the pool. `opened`, when not null, tells whether it was opened
    // now (its file read again, which may have changed since the probe).
    ClipDecoder* DecoderFor(MediaSource* source, ClipDecoder* besides, ClipDecoder* keep, int width,
                            int height, int sampleRate, bool* opened = nullptr);
    // Where the decoder's decoding reports go (null: the engine, as every decoder starts). Only
    // while no thread calls the decoder.
    void Route(const ClipDecoder* decoder, IDecoderCallback* target);
    // The source a decoder of the pool reads; null for another decoder.
    MediaSource* SourceOf(const ClipDecoder* decoder) const;
    // Closes decoders until at most kMaxOpen stay, least recently used first, and every decoder
    // whose file no entry names; `keep` (up to two, null allowed) are never closed.
    void Trim(ClipDecoder* keep1, ClipDecoder* keep2);
    // Closes every decoder (the worker has ended).
    void CloseAll();

    // Any thread (tests and benchmarks): how many decoders are open now.
    int OpenCount() const { return openCount.load(); }

private:
    // One open decoder, and the callback that carries its decoding reports to the engine (its
    // stream reports came with the probe already and are dropped).
    struct Instance {
        MediaSource* source = nullptr;  // one reference
        ClipDecoder* decoder = nullptr;
        std::unique_ptr<IDecoderCallback> relay;
        uint64_t lastUse = 0;
    };
    void Close(Instance& i);
    void TrimTo(int limit, ClipDecoder* keep1, ClipDecoder* keep2);

    Settings settings;
    // Creating thread only: the sources by path text (byte-wise, as received).
    std::map<std::string, MediaSource*> sources;
    // The probing thread only (the destructor: after it ended): the sources whose probed
    // demuxer may still be kept, oldest first (one reference each).
    std::deque<MediaSource*> probedSources;
    // Worker only (CloseAll: after the worker ended).
    std::vector<Instance> instances;
    uint64_t useCounter = 0;
    std::atomic<int> openCount{0};
};
