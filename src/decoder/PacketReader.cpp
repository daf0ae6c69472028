#include "decoder/PacketReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decoder/StreamTime.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
}

namespace {

// Consecutive read errors (other than end of file) tolerated before the file counts as ended.
constexpr int kReadAttempts = 16;

// The file protocol's address of a path (a "file:" prefix is FFmpeg's own form of the same
// path): the resolved path, when it names a regular file. FIFOs would block the opening thread,
// devices and folders are no media files.
bool RegularFileUrl(const char* path, std::string* url) {
    const char* local = path;
    av_strstart(path, "file:", &local);
    char* resolved = realpath(local, nullptr);
    if (!resolved) {
        return false;  // missing, or a symlink loop
    }
    struct stat info;
    const bool regular = stat(resolved, &info) == 0 && S_ISREG(info.st_mode);
    *url = std::string("file:") + resolved;
    std::free(resolved);
    return regular;
}

using IoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

// The library's own opener (it applies the protocol whitelist).
IoOpen LibraryIoOpen() {
    static const IoOpen open = [] {
        AVFormatContext* probe = avformat_alloc_context();
        const IoOpen f = probe ? probe->io_open : nullptr;
        avformat_free_context(probe);
        return f;
    }();
    return open;
}

// Every file the demuxer opens, the media file itself and whatever it names, comes through here.
int OpenRegularFileOnly(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                        AVDictionary** options) {
    std::string local;
    if ((flags & AVIO_FLAG_WRITE) || !RegularFileUrl(url, &local) || !LibraryIoOpen()) {
        return AVERROR(EACCES);
    }
    return LibraryIoOpen()(s, pb, local.c_str(), flags, options);
}

// Every demuxer but concat: a concat script names files that its demuxer opens on its own,
// past OpenRegularFileOnly.
const char* DemuxerWhitelist() {
    static const std::string names = [] {
        std::string list;
        void* it = nullptr;
        while (const AVInputFormat* f = av_demuxer_iterate(&it)) {
            if (std::strcmp(f->name, "concat") != 0) {
                list += list.empty() ? "" : ",";
                list += f->name;
            }
        }
        return list;
    }();
    return names.c_str();
}

}  // namespace

namespace {

// A sound stream whose format the first look at the file did not find: its packets begin past
// the part read (a broadcast recording whose sound starts late). Its decoder would be given no
// rate or channels.
bool SoundUnprobed(const AVFormatContext* demuxer) {
    for (unsigned i = 0; i < demuxer->nb_streams; ++i) {
        const AVCodecParameters* par = demuxer->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE &&
            (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)) {
            return true;
        }
    }
    return false;
}

// The longer look: this much of the file's time and bytes at most.
constexpr const char* kLongAnalyzeMicroseconds = "60000000";
constexpr const char* kLongProbeBytes = "100000000";

}  // namespace

bool PacketReader::OpenDemuxer(const std::string& url, bool longLook) {
    demuxer = avformat_alloc_context();
    if (!demuxer) {
        return false;
    }
    demuxer->io_open = OpenRegularFileOnly;
    // Local files only, for every nested open too: a path must never make the component open a
    // network address or another protocol.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", DemuxerWhitelist(), 0);
    if (longLook) {
        av_dict_set(&options, "analyzeduration", kLongAnalyzeMicroseconds, 0);
        av_dict_set(&options, "probesize", kLongProbeBytes, 0);
    }
    const int opened = avformat_open_input(&demuxer, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened != 0) {
        return false;  // the library has freed the context and cleared the field
    }
    return avformat_find_stream_info(demuxer, nullptr) >= 0;
}

bool PacketReader::Open(const char* path) {
    std::string url;
    if (!path || demuxer || !RegularFileUrl(path, &url)) {
        return false;
    }
    if (!OpenDemuxer(url, false)) {
        return false;
    }
    if (SoundUnprobed(demuxer)) {
        // Read further into the file for the sound's format (FFmpeg's own tools decode such
        // sound once it comes; the player must know its rate when it opens).
        avformat_close_input(&demuxer);
        if (!OpenDemuxer(url, true)) {
            return false;
        }
    }
    NoteShifts();
    return true;
}

void PacketReader::NoteShifts() {
    // Times before a wrap of the stream clock come out negative (see TimeShift).
    shifts.assign(demuxer->nb_streams, 0);
    if (demuxer->start_time != AV_NOPTS_VALUE && demuxer->start_time < 0) {
        for (unsigned i = 0; i < demuxer->nb_streams; ++i) {
            const AVStream* st = demuxer->streams[i];
            if (st->pts_wrap_bits > 0 && st->pts_wrap_bits < 40) {
                shifts[i] = int64_t{1} << st->pts_wrap_bits;
                shiftSeconds = ToSeconds(shifts[i], st->time_base);
            }
        }
    }
}

int64_t PacketReader::ShiftOf(int stream) const {
    return stream >= 0 && static_cast<size_t>(stream) < shifts.size() ? shifts[stream] : 0;
}

int64_t PacketReader::StartTime(int stream) const {
    const AVStream* st = Stream(stream);
    if (!st || st->start_time == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    return st->start_time + ShiftOf(stream);
}

void PacketReader::ShiftCurrent() {
    const int64_t shift = ShiftOf(readPacket->stream_index);
    if (shift != 0) {
        if (readPacket->pts != AV_NOPTS_VALUE) {
            readPacket->pts += shift;
        }
        if (readPacket->dts != AV_NOPTS_VALUE) {
            readPacket->dts += shift;
        }
    }
}

AVStream* PacketReader::Stream(int index) const {
    if (IsPictures(index)) {
        return pictures.stream;
    }
    return demuxer && index >= 0 && static_cast<unsigned>(index) < demuxer->nb_streams
               ? demuxer->streams[index]
               : nullptr;
}

bool PacketReader::MakePictures(int audioStream, int width, int height) {
    if (!demuxer || pictures.stream || audioStream < 0 || width < 2 || height < 2) {
        return false;
    }
    width &= ~1;  // 4:2:0
    height &= ~1;
    const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
    Pictures p;
    p.holder = avformat_alloc_context();
    p.stream = p.holder ? avformat_new_stream(p.holder, nullptr) : nullptr;
    p.black = av_packet_alloc();
    if (!p.stream || !p.black || size <= 0 || av_new_packet(p.black, size) < 0) {
        av_packet_free(&p.black);
        avformat_free_context(p.holder);
        return false;
    }
    // Black in limited range: luma 16, both chroma planes 128.
    const size_t luma = static_cast<size_t>(width) * height;
    std::memset(p.black->data, 16, luma);
    std::memset(p.black->data + luma, 128, static_cast<size_t>(size) - luma);
    p.black->flags |= AV_PKT_FLAG_KEY;

    const AVStream* sound = demuxer->streams[audioStream];
    AVStream* st = p.stream;
    st->time_base = AVRational{1, 90000};
    st->avg_frame_rate = st->r_frame_rate = AVRational{kPictureRate, 1};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_RAWVIDEO;
    par->format = AV_PIX_FMT_YUV420P;
    par->width = width;
    par->height = height;
    par->sample_aspect_ratio = AVRational{1, 1};
    par->color_range = AVCOL_RANGE_MPEG;
    // The pictures start with the sound and last as long as the file says it does.
    const int64_t shifted = StartTime(audioStream);
    const int64_t start = shifted != AV_NOPTS_VALUE ? shifted : 0;
    st->start_time = av_rescale_q(start, sound->time_base, st->time_base);
    if (sound->duration != AV_NOPTS_VALUE && sound->duration > 0) {
        st->duration = av_rescale_q(sound->duration, sound->time_base, st->time_base);
    } else if (demuxer->duration != AV_NOPTS_VALUE && demuxer->duration > 0) {
        st->duration = av_rescale_q(demuxer->duration, AV_TIME_BASE_Q, st->time_base);
    }
    p.first = st->start_time;
    p.step = st->time_base.den / kPictureRate;
    p.index = static_cast<int>(demuxer->nb_streams);
    pictures = p;
    return true;
}

bool PacketReader::ReadPicture() {
    Pictures& p = pictures;
    const int64_t t = p.first + p.next * p.step;
    const double seconds = ToSeconds(t, p.stream->time_base);
    if (!p.anySound || !(seconds < p.soundRead)) {
        return false;
    }
    if (av_packet_ref(readPacket, p.black) < 0) {
        return false;
    }
    readPacket->pts = readPacket->dts = t;
    readPacket->duration = p.step;
    readPacket->stream_index = p.index;
    readPacket->pos = -1;
    ++p.next;
    return true;
}

void PacketReader::SeekPictures(double seconds) {
    Pictures& p = pictures;
    const double step = ToSeconds(p.step, p.stream->time_base);
    const double first = ToSeconds(p.first, p.stream->time_base);
    const double n = std::floor((seconds - first) / step + 1e-6);
    p.next = n > 0 ? static_cast<int64_t>(n) : 0;
    p.anySound = false;
    p.soundRead = 0;
    p.fileEnded = false;
}

bool PacketReader::Adopt(AVFormatContext* opened) {
    if (!opened || demuxer) {
        return false;
    }
    demuxer = opened;
    NoteShifts();
    return true;
}

AVFormatContext* PacketReader::TakeDemuxer() {
    AVFormatContext* d = demuxer;
    demuxer = nullptr;
    return d;
}

void PacketReader::Start(int videoStream, int audioStream, int pairStream) {
    for (auto [queue, stream] :
         {std::make_pair(&video, videoStream), std::make_pair(&audio, audioStream),
          std::make_pair(&audioPair, audioStream >= 0 ? pairStream : -1)}) {
        queue->stream = stream;
        if (stream >= 0) {
            queue->timeBase = Stream(stream)->time_base;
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
    for (Queue* queue : {&video, &audio, &audioPair}) {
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
    av_packet_free(&pictures.black);
    avformat_free_context(pictures.holder);
    pictures = Pictures();
}

bool PacketReader::ReadPacket() {
    if (!demuxer || !readPacket) {
        return false;
    }
    if (pictures.stream && ReadPicture()) {
        return true;
    }
    for (int attempt = 1;; ++attempt) {
        const int r = pictures.fileEnded ? AVERROR_EOF : av_read_frame(demuxer, readPacket);
        if (r >= 0) {
            ShiftCurrent();
            if (pictures.stream && readPacket->stream_index == audio.stream) {
                // The pictures follow the sound read.
                const int64_t t = PacketTimestamp(readPacket);
                if (t != AV_NOPTS_VALUE) {
                    const double end = ToSeconds(t + readPacket->duration, audio.timeBase);
                    pictures.soundRead =
                        pictures.anySound ? std::max(pictures.soundRead, end) : end;
                    pictures.anySound = true;
                }
            }
            return true;
        }
        if (r == AVERROR_EOF || attempt >= kReadAttempts) {
            // The pictures up to the end of the sound come before the end of the file.
            if (pictures.stream) {
                pictures.fileEnded = true;
                if (ReadPicture()) {
                    return true;
                }
            }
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
        if (!queue && audioPair.stream >= 0 && stream == audioPair.stream) {
            // The second channel goes with the first: the first's queue says when it is enough.
            if (!QueueCurrent(audioPair)) {
                return;
            }
            continue;
        }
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

void PacketReader::Drop(Queue& queue) {
    {
        std::lock_guard<std::mutex> lock(queue.lock);
        for (AVPacket* p : queue.packets) {
            Recycle(p);
        }
        queue.packets.clear();
    }
    if (&queue == &audio) {
        Drop(audioPair);
    }
}

void PacketReader::RecyclePackets() {
    Drop(audio);
    Drop(video);
    audio.wanted = audio.stream >= 0;
    video.wanted = video.stream >= 0;
}

bool PacketReader::QueueAudioFrom(double seconds) {
    Queue* queue = audio.stream >= 0 && readPacket->stream_index == audio.stream ? &audio
                   : audioPair.stream >= 0 && readPacket->stream_index == audioPair.stream
                       ? &audioPair
                       : nullptr;
    if (!queue) {
        return false;
    }
    // The packet that holds `seconds` is kept too, so the sound can start at that very sample.
    const int64_t t = PacketTimestamp(readPacket);
    if (t == AV_NOPTS_VALUE || ToSeconds(t + readPacket->duration, queue->timeBase) <= seconds) {
        return false;
    }
    QueueCurrent(*queue);
    return true;
}

bool PacketReader::SeekBackward(int stream, AVRational timeBase, double seconds) {
    return SeekBackwardTo(stream, ToStreamTime(seconds, timeBase));
}

bool PacketReader::SeekBackwardTo(int stream, int64_t timestamp) {
    if (IsPictures(stream)) {
        // The pictures are sought with the sound.
        const double seconds = ToSeconds(timestamp, pictures.stream->time_base);
        if (av_seek_frame(demuxer, audio.stream,
                          ToStreamTime(seconds, audio.timeBase) - ShiftOf(audio.stream),
                          AVSEEK_FLAG_BACKWARD) < 0) {
            return false;
        }
        SeekPictures(seconds);
        atEnd.store(false, std::memory_order_release);
        return true;
    }
    if (av_seek_frame(demuxer, stream, timestamp - ShiftOf(stream), AVSEEK_FLAG_BACKWARD) < 0) {
        return false;
    }
    atEnd.store(false, std::memory_order_release);
    return true;
}

bool PacketReader::SoundLeadsInMatroska(int stream) const {
    // FFmpeg's Matroska reader drops, after a seek, the blocks of every track that come before
    // the key frame it sought: sound that starts before the first picture (as mkvmerge lays out
    // an MP4 whose pictures an edit list delays) would lose its first block, a lace of up to
    // 0.2 s. Such a file's start is sought on its sound.
    if (stream != video.stream || audio.stream < 0 || stream == audio.stream ||
        !std::strstr(demuxer->iformat->name, "matroska")) {
        return false;
    }
    const AVStream* v = demuxer->streams[stream];
    const AVStream* a = demuxer->streams[audio.stream];
    return v->start_time != AV_NOPTS_VALUE && a->start_time != AV_NOPTS_VALUE &&
           av_compare_ts(a->start_time, a->time_base, v->start_time, v->time_base) < 0;
}

bool PacketReader::SeekToStart(int stream) {
    if (IsPictures(stream)) {
        if (!SeekToStart(audio.stream)) {
            return false;
        }
        SeekPictures(-HUGE_VAL);
        return true;
    }
    if (SoundLeadsInMatroska(stream) && SeekToStart(audio.stream)) {
        return true;
    }
    const AVStream* st = demuxer->streams[stream];
    const bool timed =
        st->start_time != AV_NOPTS_VALUE && !(demuxer->iformat->flags & AVFMT_NOTIMESTAMPS);
    const bool bytes = !(demuxer->iformat->flags & AVFMT_NO_BYTE_SEEK);
    // Aimed well before the first time stamp: demuxers that search the file for a time (program
    // and transport streams) land on a picture near their target, which need not be a key
    // frame, so the target must lie before everything. A file without times goes back by byte.
    // Demuxers that only look a time up in their index refuse a time before it: for them, the
    // start itself.
    const int64_t start = timed ? st->start_time : 0;
    const int64_t before = start - ToStreamTime(10.0, st->time_base);
    const bool sought =
        (timed && av_seek_frame(demuxer, stream, before, AVSEEK_FLAG_BACKWARD) >= 0) ||
        (timed && av_seek_frame(demuxer, stream, start, AVSEEK_FLAG_BACKWARD) >= 0) ||
        (bytes && av_seek_frame(demuxer, -1, 0, AVSEEK_FLAG_BYTE) >= 0) ||
        (!timed && av_seek_frame(demuxer, stream, start, AVSEEK_FLAG_BACKWARD) >= 0);
    if (sought) {
        atEnd.store(false, std::memory_order_release);
    }
    return sought;
}
