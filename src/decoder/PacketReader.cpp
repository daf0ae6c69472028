#include "decoder/PacketReader.h"

#include "decoder/StreamTime.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Consecutive read errors (other than end of file) tolerated before the file counts as ended.
constexpr int kReadAttempts = 16;

}  // namespace

bool PacketReader::Open(const char* path) {
    if (!path || demuxer) {
        return false;
    }
    demuxer = avformat_alloc_context();
    if (!demuxer) {
        return false;
    }
    // Local files only, for every nested open too: a path must never make the component open a
    // network address or another protocol.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&demuxer, path, nullptr, &options);
    av_dict_free(&options);
    if (opened != 0) {
        return false;  // the library has freed the context and cleared the field
    }
    return avformat_find_stream_info(demuxer, nullptr) >= 0;
}

void PacketReader::Start(int videoStream, int audioStream) {
    for (auto [queue, stream] :
         {std::make_pair(&video, videoStream), std::make_pair(&audio, audioStream)}) {
        queue->stream = stream;
        if (stream >= 0) {
            queue->timeBase = demuxer->streams[stream]->time_base;
        }
        // Only a side that decodes is ever wanted, so reading stops as soon as the other has
        // enough.
        queue->wanted = stream >= 0;
    }
    if (videoStream >= 0) {
        readPacket = av_packet_alloc();
        if (readPacket) {
            ++packetsAllocated;
        }
    }
}

void PacketReader::Close() {
    av_packet_free(&readPacket);
    for (Queue* queue : {&video, &audio}) {
        for (AVPacket* p : queue->packets) {
            av_packet_free(&p);
        }
        queue->packets.clear();
        queue->wanted = false;
        queue->stream = -1;
    }
    for (AVPacket* p : pool) {
        av_packet_free(&p);
    }
    pool.clear();
    packetsAllocated = 0;
    avformat_close_input(&demuxer);
}

bool PacketReader::ReadPacket() {
    if (!demuxer || !readPacket) {
        return false;
    }
    for (int attempt = 1;; ++attempt) {
        const int r = av_read_frame(demuxer, readPacket);
        if (r >= 0) {
            return true;
        }
        if (r == AVERROR_EOF || attempt >= kReadAttempts) {
            atEnd.store(true, std::memory_order_release);
            return false;
        }
    }
}

void PacketReader::DropCurrent() {
    av_packet_unref(readPacket);
}

AVPacket* PacketReader::TakeShell() {
    {
        std::lock_guard<std::mutex> lock(poolLock);
        if (!pool.empty()) {
            AVPacket* p = pool.back();
            pool.pop_back();
            return p;
        }
    }
    AVPacket* p = av_packet_alloc();
    if (p) {
        ++packetsAllocated;
    }
    return p;
}

bool PacketReader::QueueCurrent(Queue& queue) {
    {
        std::lock_guard<std::mutex> lock(queue.lock);
        queue.packets.push_back(readPacket);
    }
    readPacket = TakeShell();
    return readPacket != nullptr;
}

AVPacket* PacketReader::Pop(Queue& queue) {
    std::lock_guard<std::mutex> lock(queue.lock);
    if (queue.packets.empty()) {
        return nullptr;
    }
    AVPacket* p = queue.packets.front();
    queue.packets.pop_front();
    return p;
}

void PacketReader::Recycle(AVPacket* packet) {
    av_packet_unref(packet);
    std::lock_guard<std::mutex> lock(poolLock);
    pool.push_back(packet);
}

void PacketReader::ReadPackets() {
    if (!demuxer || !readPacket) {
        return;
    }
    for (;;) {
        if (!ReadPacket()) {
            owner->OnEndOfFile();
            return;
        }
        const int stream = readPacket->stream_index;
        Queue* queue = stream == video.stream ? &video : stream == audio.stream ? &audio : nullptr;
        if (!queue) {
            DropCurrent();  // packets of other streams, and of a side that does not decode
            continue;
        }
        const bool haveShell = QueueCurrent(*queue);
        const bool enough =
            queue == &video ? owner->OnVideoPacketQueued() : owner->OnAudioPacketQueued();
        if (enough) {
            queue->wanted = false;
            if (!(queue == &video ? audio : video).wanted) {
                return;
            }
        }
        if (!haveShell) {
            return;  // no shell could be allocated: reading cannot go on
        }
    }
}

void PacketReader::RecyclePackets() {
    for (Queue* queue : {&audio, &video}) {
        std::lock_guard<std::mutex> lock(queue->lock);
        for (AVPacket* p : queue->packets) {
            Recycle(p);
        }
        queue->packets.clear();
    }
    audio.wanted = audio.stream >= 0;
    video.wanted = video.stream >= 0;
}

bool PacketReader::QueueAudioFrom(double seconds) {
    if (audio.stream < 0 || readPacket->stream_index != audio.stream) {
        return false;
    }
    const int64_t t = PacketTimestamp(readPacket);
    if (t == AV_NOPTS_VALUE || ToSeconds(t, audio.timeBase) < seconds) {
        return false;
    }
    QueueCurrent(audio);
    return true;
}

bool PacketReader::SeekBackward(int stream, AVRational timeBase, double seconds) {
    if (av_seek_frame(demuxer, stream, ToStreamTime(seconds, timeBase), AVSEEK_FLAG_BACKWARD) < 0) {
        return false;
    }
    atEnd.store(false, std::memory_order_release);
    return true;
}
