#include "player/DecoderPool.h"

#include <algorithm>

#include "decoder/ClipDecoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Carries an open decoder's decoding reports to whoever drives it now: the engine, or what
// prepares it before a cut. Its stream reports were made by the probe on the creating thread;
// the worker's open repeats them, and they are dropped here.
class Relay : public IDecoderCallback {
public:
    explicit Relay(IDecoderCallback* owner) : target(owner) {}
    void OnVideoStreamOpened(int, int, int) override {}
    void OnAudioStreamOpened(int, int, int, int) override {}
    bool OnVideoPacketQueued() override { return target.load()->OnVideoPacketQueued(); }
    bool OnAudioPacketQueued() override { return target.load()->OnAudioPacketQueued(); }
    void OnVideoFrame(double seconds, VelaAVFrameWrap frame) override {
        target.load()->OnVideoFrame(seconds, std::move(frame));
    }
    void OnEndOfFile() override { target.load()->OnEndOfFile(); }
    bool RequestSuperseded() override { return target.load()->RequestSuperseded(); }
    bool NewerSeekTarget(double* t) override { return target.load()->NewerSeekTarget(t); }
    bool AcceptNewerSeek(double t) override { return target.load()->AcceptNewerSeek(t); }
    bool WantsPassedFrames() override { return target.load()->WantsPassedFrames(); }
    void OnFramePassed(double seconds, double previous, const VelaAVFrameWrap& frame) override {
        target.load()->OnFramePassed(seconds, previous, frame);
    }

    // Changed only while no thread calls the decoder.
    std::atomic<IDecoderCallback*> target;
};

// Opens the file as the worker will, so the reports, the clip's information and the failure
// are the decoder's own, and closes it again: no codec or thread stays behind.
void Probe(MediaSource* source, int width, int height, int sampleRate,
           const DecoderPool::Settings& settings, IDecoderCallback* reports) {
    ClipDecoder* decoder = settings.Make(reports);
    decoder->OpenToDescribeOnly();
    decoder->Open(source->path.c_str(), width, height, sampleRate, settings.useHardware,
                  settings.convertToRgba);
    source->info = decoder->Info();
    source->error = decoder->Error();
    source->demuxer = decoder->TakeDemuxer();
    decoder->Close();
    decoder->Release();
}

// Any thread: the demuxer is exchanged, so only one side closes it.
void CloseKeptDemuxer(MediaSource* source) {
    AVFormatContext* d = source->demuxer.exchange(nullptr);
    avformat_close_input(&d);
}

}  // namespace

ClipDecoder* DecoderPool::Settings::Make(IDecoderCallback* reports) const {
    return make ? make(reports) : ClipDecoder::Create(reports);
}

MediaSource::~MediaSource() {
    AVFormatContext* d = demuxer.exchange(nullptr);
    avformat_close_input(&d);
}

DecoderPool::~DecoderPool() {
    CloseAll();
    for (MediaSource* s : probedSources) {
        s->Release();
    }
    for (auto& kv : sources) {
        kv.second->Release();
    }
}

MediaSource* DecoderPool::AcquireSource(const char* path, bool* isNew) {
    const std::string key(path ? path : "");
    auto it = sources.find(key);
    MediaSource* source;
    *isNew = it == sources.end();
    if (*isNew) {
        source = new MediaSource(key);  // the map's reference
        sources.emplace(key, source);
    } else {
        source = it->second;
    }
    AddEntry(source);
    return source;
}

void DecoderPool::ProbeSource(MediaSource* source, int width, int height, int sampleRate,
                              IDecoderCallback* reports) {
    Probe(source, width, height, sampleRate, settings, reports);
    if (source->entries.load() == 0) {
        CloseKeptDemuxer(source);  // removed while it was probed
    }
    if (source->demuxer.load()) {
        source->AddRef();
        probedSources.push_back(source);
        while (probedSources.size() > kProbedKept) {
            MediaSource* old = probedSources.front();
            probedSources.pop_front();
            AVFormatContext* d = old->demuxer.exchange(nullptr);
            avformat_close_input(&d);
            old->Release();
        }
    }
    source->probed.store(true, std::memory_order_release);
}

void DecoderPool::AddEntry(MediaSource* source) {
    source->AddRef();
    source->entries.fetch_add(1);
}

void DecoderPool::RemoveEntry(MediaSource* source) {
    if (source->entries.fetch_sub(1) == 1) {
        auto it = sources.find(source->path);
        if (it != sources.end() && it->second == source) {
            sources.erase(it);
            source->Release();  // the map's reference
        }
        // No entry will open the file through this source any more: its probed demuxer, when
        // the worker has not taken it, would keep the file open until later probes push it out.
        // A probe still running sees the count at 0 after it kept the demuxer and closes it.
        CloseKeptDemuxer(source);
    }
    source->Release();
}

ClipDecoder* DecoderPool::DecoderFor(MediaSource* source, ClipDecoder* besides, ClipDecoder* keep,
                                     int width, int height, int sampleRate, bool* opened) {
    if (opened) {
        *opened = false;
    }
    if (!source || !source->Probed()) {
        return nullptr;  // the engine waits for the probe before it opens a file
    }
    for (Instance& i : instances) {
        if (i.source == source && i.decoder != besides) {
            i.lastUse = ++useCounter;
            return i.decoder;
        }
    }
    if (opened) {
        *opened = true;
    }
    // Room first, so that no more than kMaxOpen are ever open.
    TrimTo(kMaxOpen - 1, besides, keep);
    Instance i;
    i.relay = std::make_unique<Relay>(settings.owner);
    i.decoder = settings.Make(i.relay.get());
    // A file that opens without a decoding side still counts: it plays what it has, and the
    // engine passes over an entry whose decoder gives no frame.
    i.decoder->Open(source->path.c_str(), width, height, sampleRate, settings.useHardware,
                    settings.convertToRgba, source->demuxer.exchange(nullptr));
    source->AddRef();
    i.source = source;
    i.lastUse = ++useCounter;
    ClipDecoder* d = i.decoder;
    instances.push_back(std::move(i));
    openCount = static_cast<int>(instances.size());
    return d;
}

void DecoderPool::Route(const ClipDecoder* decoder, IDecoderCallback* target) {
    for (Instance& i : instances) {
        if (i.decoder == decoder) {
            static_cast<Relay*>(i.relay.get())->target = target ? target : settings.owner;
        }
    }
}

MediaSource* DecoderPool::SourceOf(const ClipDecoder* decoder) const {
    for (const Instance& i : instances) {
        if (i.decoder == decoder) {
            return i.source;
        }
    }
    return nullptr;
}

void DecoderPool::Close(Instance& i) {
    if (settings.closing) {
        settings.closing(i.decoder);  // what was kept of its frames goes with it
    }
    i.decoder->Close();
    i.decoder->Release();
    i.decoder = nullptr;
    i.source->Release();
    i.source = nullptr;
}

void DecoderPool::Trim(ClipDecoder* keep1, ClipDecoder* keep2) {
    TrimTo(kMaxOpen, keep1, keep2);
}

void DecoderPool::TrimTo(int limit, ClipDecoder* keep1, ClipDecoder* keep2) {
    auto kept = [&](const Instance& i) { return i.decoder == keep1 || i.decoder == keep2; };
    // Files no entry names any more.
    for (Instance& i : instances) {
        if (!kept(i) && i.source->entries.load() == 0) {
            Close(i);
        }
    }
    instances.erase(std::remove_if(instances.begin(), instances.end(),
                                   [](const Instance& i) { return i.decoder == nullptr; }),
                    instances.end());
    // Then the least recently used, down to the bound.
    while (static_cast<int>(instances.size()) > limit) {
        Instance* oldest = nullptr;
        for (Instance& i : instances) {
            if (!kept(i) && (!oldest || i.lastUse < oldest->lastUse)) {
                oldest = &i;
            }
        }
        if (!oldest) {
            break;
        }
        Close(*oldest);
        instances.erase(instances.begin() + (oldest - instances.data()));
    }
    openCount = static_cast<int>(instances.size());
}

void DecoderPool::CloseAll() {
    for (Instance& i : instances) {
        Close(i);
    }
    instances.clear();
    openCount = 0;
}
