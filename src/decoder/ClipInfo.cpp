#include "decoder/ClipInfo.h"

#include "common/ToneMap.h"
#include "decoder/StreamTime.h"

#include <algorithm>
#include <cmath>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace {

bool Positive(AVRational r) {
    return r.num > 0 && r.den > 0;
}

int QuarterTurns(double degrees) {
    const long quarters = std::lround(degrees / 90.0);
    return static_cast<int>(((quarters % 4) + 4) % 4) * 90;
}

// The video's first frame time and the length from it to the end of its last frame. The
// stream's own start and duration (a transport stream's are read from its first and last time
// stamps, the last frame's length included); where the stream gives none, the file's.
void ReadVideoSpan(const AVFormatContext* demuxer, const AVStream* stream, double shift,
                   ClipInfo* info) {
    const bool fileStartKnown = demuxer->start_time != AV_NOPTS_VALUE;
    const double fileBegin =
        fileStartKnown ? ToSeconds(demuxer->start_time, AV_TIME_BASE_Q) + shift : 0;
    if (stream->start_time != AV_NOPTS_VALUE) {
        info->fileStart = ToSeconds(stream->start_time, stream->time_base) + shift;
    } else {
        info->fileStart = fileBegin;
    }
    double duration = 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        duration = ToSeconds(stream->duration, stream->time_base);
    } else if (demuxer->duration != AV_NOPTS_VALUE && demuxer->duration > 0) {
        duration = ToSeconds(demuxer->duration, AV_TIME_BASE_Q) + fileBegin - info->fileStart;
    }
    info->fileDuration = std::isfinite(duration) && duration > 0 ? duration : 0;
    if (!std::isfinite(info->fileStart)) {
        info->fileStart = 0;
    }
}

}  // namespace

Orientation OrientationOf(const int32_t* matrix) {
    Orientation o;
    if (!matrix) {
        return o;
    }
    // The matrix maps a picture's point (x, y) to (a x + c y, b x + d y). A negative
    // determinant mirrors: the matrix is then a turn followed by a flip left to right, which
    // shows as the flip first and the turn the other way.
    const double a = matrix[0] / 65536.0, b = matrix[1] / 65536.0;
    const double c = matrix[3] / 65536.0, d = matrix[4] / 65536.0;
    int32_t turn[9];
    std::copy(matrix, matrix + 9, turn);
    o.mirror = a * d - b * c < 0;
    if (o.mirror) {
        turn[0] = -turn[0];
        turn[3] = -turn[3];
        turn[6] = -turn[6];
    }
    // av_display_rotation_get gives the turn counter-clockwise.
    const double ccw = av_display_rotation_get(turn);
    if (!std::isfinite(ccw)) {
        return Orientation{};
    }
    const int clockwise = QuarterTurns(-ccw);
    o.rotation = o.mirror ? (360 - clockwise) % 360 : clockwise;
    return o;
}

ClipInfo ReadClipInfo(AVFormatContext* demuxer, int videoStream, int audioStream, double shift) {
    ClipInfo info;
    if (!demuxer) {
        return info;
    }
    const int streams = static_cast<int>(demuxer->nb_streams);
    if (videoStream >= 0 && videoStream < streams) {
        AVStream* stream = demuxer->streams[videoStream];
        const AVCodecParameters* par = stream->codecpar;
        info.codec = avcodec_get_name(par->codec_id);
        const AVRational rate =
            Positive(stream->avg_frame_rate) ? stream->avg_frame_rate : stream->r_frame_rate;
        if (Positive(rate)) {
            info.frameRate = av_q2d(rate);
            info.frameDuration = av_q2d(av_inv_q(rate));
        }
        info.codedWidth = par->width;
        info.codedHeight = par->height;
        size_t size = 0;
        const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
        const Orientation o = OrientationOf(matrix && size >= 9 * sizeof(int32_t)
                                                ? reinterpret_cast<const int32_t*>(matrix)
                                                : nullptr);
        info.rotation = o.rotation;
        info.mirror = o.mirror;
        info.transfer = tonemap::TransferName(tonemap::TransferOf(par->color_trc));
        switch (par->field_order) {
            case AV_FIELD_PROGRESSIVE:
                info.fieldOrder = "progressive";
                break;
            case AV_FIELD_TT:
            case AV_FIELD_TB:
                info.interlaced = true;
                info.fieldOrder = "tff";
                break;
            case AV_FIELD_BB:
            case AV_FIELD_BT:
                info.interlaced = true;
                info.fieldOrder = "bff";
                break;
            default:
                break;
        }
        // The coded picture's pixel shape. The stream's own ratio only stands in when the
        // codec gives none and the picture is not turned: for a turned track the MP4 reader
        // derives it from the turned display size, which is not the coded pixels' shape.
        AVRational sar = par->sample_aspect_ratio;
        if (!Positive(sar) && info.rotation == 0) {
            sar = stream->sample_aspect_ratio;
        }
        if (Positive(sar)) {
            info.sampleAspect = av_q2d(sar);
        }
        ReadVideoSpan(demuxer, stream, shift, &info);
        info.displayWidth = static_cast<int>(std::lround(par->width * info.sampleAspect));
        info.displayHeight = par->height;
        if (info.rotation == 90 || info.rotation == 270) {
            std::swap(info.displayWidth, info.displayHeight);
        }
    }
    if (audioStream >= 0 && audioStream < streams) {
        const AVCodecParameters* par = demuxer->streams[audioStream]->codecpar;
        info.audioSampleRate = par->sample_rate;
        info.audioChannels = par->ch_layout.nb_channels;
        if (videoStream < 0) {
            ReadVideoSpan(demuxer, demuxer->streams[audioStream], shift, &info);  // sound alone
        }
    }
    return info;
}
