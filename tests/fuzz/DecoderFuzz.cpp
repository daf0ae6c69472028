// A ClipDecoder over any file: the input is written to a temporary file, opened, read,
// decoded (video and audio), sought, stepped both ways and closed, through the calls the
// engine makes. Every delivered picture is read at both ends of each row of each plane, so a
// frame whose buffers are smaller than its size shows up under AddressSanitizer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "FuzzCheck.h"
#include "decoder/ClipDecoder.h"

namespace {

// Sums the bytes at both ends of every row that the picture's size and format say it has.
unsigned touchPicture(const VelaAVFrameWrap& frame) {
    const AVFrame* f = frame.GetFrame();
    if (!f || !f->data[0] || f->width <= 0 || f->height <= 0) {
        return 0;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    FUZZ_CHECK(desc, "a frame in no pixel format (%d)", f->format);
    if (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)) {
        return 0;
    }
    unsigned sum = 0;
    for (int plane = 0; plane < 4 && f->data[plane]; ++plane) {
        if ((desc->flags & AV_PIX_FMT_FLAG_PAL) && plane == 1) {
            break;  // the palette
        }
        const int rowBytes =
            av_image_get_linesize(static_cast<AVPixelFormat>(f->format), f->width, plane);
        if (rowBytes <= 0) {
            continue;
        }
        const int rows =
            (plane == 1 || plane == 2) ? AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h) : f->height;
        // The first and last byte of every row: a buffer smaller than the picture is read
        // past its end, and large pictures still take little time.
        for (int r = 0; r < rows; ++r) {
            const uint8_t* row = f->data[plane] + static_cast<ptrdiff_t>(r) * f->linesize[plane];
            sum += row[0] + row[rowBytes - 1];
        }
    }
    return sum;
}

// The owner: asks for one packet of each side per read, like a player that decodes as it
// goes, and optionally decodes from inside the packet report as the engine does.
class Owner : public IDecoderCallback {
public:
    ClipDecoder* decoder = nullptr;
    bool decodeOnPacket = false;
    unsigned checksum = 0;
    int frames = 0;  // delivered by seeks and steps
    int played = 0;  // returned by DecodeVideoFrame
    int audioBytes = 0;
    int endOfFile = 0;

    void OnVideoStreamOpened(int, int, int) override {}
    void OnAudioStreamOpened(int, int, int, int) override {}
    bool OnVideoPacketQueued() override {
        if (decodeOnPacket && decoder) {
            double t = 0;
            VelaAVFrameWrap frame(VelaAVFrameWrap::kBlankFrame);
            if (decoder->DecodeVideoFrame(&t, &frame)) {
                ++played;
                checksum += touchPicture(frame);
            }
        }
        return true;
    }
    bool OnAudioPacketQueued() override { return true; }
    void OnVideoFrame(double, VelaAVFrameWrap frame) override {
        ++frames;
        checksum += touchPicture(frame);
    }
    void OnEndOfFile() override { ++endOfFile; }
};

std::string tempPath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/vela-fuzz-decoder-" +
           std::to_string(getpid()) + ".bin";
}

void decodeSome(ClipDecoder* d, Owner& owner, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        d->ReadPackets();
        double t = 0;
        VelaAVFrameWrap frame(VelaAVFrameWrap::kBlankFrame);
        if (d->DecodeVideoFrame(&t, &frame)) {
            ++owner.played;
            owner.checksum += touchPicture(frame);
        }
        int bytes = 0;
        if (const uint8_t* pcm = d->DecodeAudio(&t, &bytes)) {
            FUZZ_CHECK(bytes >= 0 && bytes <= d->GetAudioBufferSize(),
                       "an audio chunk of %d bytes in a buffer of %d", bytes,
                       d->GetAudioBufferSize());
            owner.audioBytes += bytes;
            for (int b = 0; b < bytes; ++b) {
                owner.checksum += pcm[b];
            }
        }
    }
}

}  // namespace

// Where the sum of the pictures' bytes goes, so their reads are not optimised away.
volatile unsigned fuzzDecoderSink = 0;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // FFmpeg's own messages only when asked for (VELA_FUZZ_VERBOSE), with what was decoded.
    av_log_set_level(std::getenv("VELA_FUZZ_VERBOSE") ? AV_LOG_ERROR : AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = tempPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f, "cannot write %s", path.c_str());
    if (size > 0) {
        std::fwrite(data, 1, size, f);
    }
    std::fclose(f);

    // The open options and the owner's habit come from the input's size, so the seeds keep
    // their bytes and every combination is reached.
    const int variant = static_cast<int>(size % 4);
    const bool scale = variant & 1;
    const bool rgba = variant & 2;

    Owner owner;
    ClipDecoder* d = ClipDecoder::Create(&owner);
    owner.decoder = d;
    owner.decodeOnPacket = variant == 3;
    d->Open(path.c_str(), scale ? 40 : 0, scale ? 30 : 0, scale ? 22050 : 0, false, rgba);

    decodeSome(d, owner, 12);
    // A seek near the start, steps back and forward, then playback again from there.
    d->RecyclePackets();
    d->SeekAndDecode(0.05, 0.05);
    d->StepBack(1);
    d->RecyclePackets();
    d->StepBack(3);
    bool direct = false;
    for (int i = 0; i < 3; ++i) {
        d->DecodeNextFrame(&direct);
    }
    decodeSome(d, owner, 4);
    // A seek beyond the end, and one before the start.
    d->RecyclePackets();
    d->SeekAndDecode(1e6, 1e6);
    d->RecyclePackets();
    d->SeekAndDecode(-1.0, 0.0);
    d->StepBack(0);
    decodeSome(d, owner, 4);

    d->Close();
    if (std::getenv("VELA_FUZZ_VERBOSE")) {
        std::fprintf(
            stderr, "variant %d: %d frames played, %d sought or stepped, %d audio bytes, %d ends\n",
            variant, owner.played, owner.frames, owner.audioBytes, owner.endOfFile);
    }
    FUZZ_CHECK(d->Release() == 0, "the decoder is still shared");
    fuzzDecoderSink = owner.checksum;
    return 0;
}
