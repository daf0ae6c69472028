// Files the decoder refuses or plays in part: paths that are no regular file, an audio stream
// whose decoder cannot open, a video stream whose pixel format cannot be determined. Each fixture
// is made here from the test clips (with the ffmpeg tool where a codec is needed).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "decoder/DecodePictures.h"
#include "decoder/DecoderTestSupport.h"

namespace {

// A folder of its own under the test temporary folder, removed at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = std::string(::testing::TempDir()) + "vela_decoder_XXXXXX";
        if (mkdtemp(pattern.data())) {
            path = pattern;
        }
    }
    ~ScratchDir() {
        if (!path.empty()) {
            std::system(("rm -rf '" + path + "'").c_str());
        }
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A copy of a clip with the first occurrence of `from` after `after` replaced by `to`.
bool PatchedCopy(const std::string& source, const std::string& target, const std::string& after,
                 const std::string& from, const std::string& to) {
    std::string bytes = ReadBytes(source);
    const size_t anchor = bytes.find(after);
    const size_t at = anchor == std::string::npos ? anchor : bytes.find(from, anchor);
    if (at == std::string::npos || from.size() != to.size()) {
        return false;
    }
    bytes.replace(at, from.size(), to);
    return WriteBytes(target, bytes);
}

// Watches a FIFO for a reader: a thread waits to open its writing end, which succeeds only once
// somebody opens the reading end. Released() tells whether that happened before the test opened
// the reading end itself, and unblocks whoever opened it (a reader sees the end at once).
class FifoWatch {
public:
    explicit FifoWatch(const std::string& fifo) : fifo(fifo) {
        thread = std::thread([this] {
            const int fd = open(this->fifo.c_str(), O_WRONLY);
            openedByOther = !released.load();
            if (fd >= 0) {
                close(fd);
            }
        });
    }
    // True when somebody other than the test opened the FIFO.
    bool OpenedByOther() {
        released = true;
        const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        thread.join();
        if (fd >= 0) {
            close(fd);
        }
        return openedByOther;
    }
    ~FifoWatch() {
        if (thread.joinable()) {
            OpenedByOther();
        }
    }

private:
    std::string fifo;
    std::atomic<bool> released{false};
    bool openedByOther = false;
    std::thread thread;
};

// Paths that name no regular file, or a protocol, or a network address, and files that name a
// FIFO: Open returns at once, reads nothing and connects nowhere. A FIFO would block the opening
// thread until a writer came.
TEST(Unplayable, PathsThatAreNoRegularFileOpenNothing) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string fifo = dir / "clip.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), (dir / "link_to_fifo.mp4").c_str()), 0);
    ASSERT_EQ(symlink((dir / "loop_b").c_str(), (dir / "loop_a").c_str()), 0);
    ASSERT_EQ(symlink((dir / "loop_a").c_str(), (dir / "loop_b").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "folder.mp4").c_str(), 0700), 0);
    // A playlist and a concat script, both regular files, that name the FIFO.
    ASSERT_TRUE(WriteBytes(dir / "list.m3u8",
                           "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\nclip.mp4\n"
                           "#EXT-X-ENDLIST\n"));
    ASSERT_TRUE(WriteBytes(dir / "list.ffconcat", "ffconcat version 1.0\nfile clip.mp4\n"));
    Listener listener;
    const std::string clip = ClipPath("h264_aac.mp4");
    const std::string paths[] = {
        fifo,
        "file:" + fifo,
        dir / "link_to_fifo.mp4",
        "/dev/zero",
        dir / "folder.mp4",
        dir / "loop_a",
        dir / "list.m3u8",
        dir / "list.ffconcat",
        "pipe:0",
        "concat:" + fifo + "|" + clip,
        "subfile,,start,0,end,0,,:" + fifo,
        "data:video/mp4;base64,AAAAHGZ0eXBpc29t",
        "http://127.0.0.1:" + std::to_string(listener.port) + "/clip.mp4",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        FifoWatch watch(fifo);
        {
            RecordingOwner owner;
            OpenedDecoder d(owner, path);
            EXPECT_FALSE(d.opened);
            EXPECT_EQ(owner.videoOpened + owner.audioOpened, 0);
            EXPECT_FALSE(d.probe().HasReadPacket());
        }
        EXPECT_FALSE(watch.OpenedByOther());
        EXPECT_EQ(listener.Accepted(), 0);
    }
    // A symlink to a clip is the clip.
    char* target = realpath(clip.c_str(), nullptr);
    ASSERT_TRUE(target);
    ASSERT_EQ(symlink(target, (dir / "link_to_clip.mp4").c_str()), 0);
    std::free(target);
    RecordingOwner owner;
    OpenedDecoder d(owner, dir / "link_to_clip.mp4");
    EXPECT_TRUE(d.opened);
}

// A Vorbis track whose setup header is corrupt: its decoder does not open, and the file plays as
// one with video only (the seeks and steps that flush the codecs leave the audio side alone).
TEST(Unplayable, AudioThatCannotBeDecodedPlaysAsVideoOnly) {
    ScratchDir dir;
    const std::string good = dir / "vorbis.mkv";
    const std::string bars =
        "color=c=black:s=16x16:r=25:d=2,format=yuv420p,"
        "geq=lum='if(mod(floor(N/pow(2,floor(X*16/W))),2),235,16)':cb=128:cr=128,"
        "scale=320:240:flags=neighbor,setsar=1";
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"" + bars +
        "\" -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:v libx264 "
        "-preset veryfast -g 25 -c:a libvorbis '" +
        good + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string bad = dir / "bad_vorbis.mkv";
    ASSERT_TRUE(PatchedCopy(good, bad, "\x01vorbis", "\x05vorbis", "\x05VORBIS"));

    RecordingOwner owner;
    OpenedDecoder d(owner, bad);
    EXPECT_FALSE(d.opened);  // as for a file with no audio
    EXPECT_EQ(owner.videoOpened, 1);
    EXPECT_EQ(owner.audioOpened, 0);
    EXPECT_FALSE(d.probe().AudioWanted());
    ASSERT_TRUE(d->SeekAndDecode(1.2, 1.2));
    EXPECT_EQ(owner.Last().number, 30);
    d->RecyclePackets();
    ASSERT_TRUE(d->StepBack(1));
    EXPECT_EQ(owner.Last().number, 29);
    double t = 0;
    int bytes = 0;
    EXPECT_EQ(d->DecodeAudio(&t, &bytes), nullptr);
    const Played played = PlayVideo(d.get(), owner);
    ASSERT_EQ(played.numbers.size(), 20u);
    EXPECT_EQ(played.numbers.back(), 49);
}

// A video track whose codec tag names another codec than its data (MJPEG or MPEG-4 over H.264):
// the pixel format, and for MPEG-4 the size, stay unknown. Scaling such a stream (to RGBA, or to
// another size) must not be tried; the stream gives no frames and Open reports it unplayable, so
// the engine passes over its entry as over a missing file.
TEST(Unplayable, VideoWithUnknownPixelFormatGivesNoFrames) {
    ScratchDir dir;
    struct Case {
        const char* tag;
        int width, height;
        bool rgba;
    };
    const Case cases[] = {
        {"jpeg", 0, 0, kCodecFormat},     {"jpeg", 0, 0, kRgba},
        {"jpeg", 160, 120, kCodecFormat}, {"mp4v", 0, 0, kRgba},
        {"mp4v", 160, 120, kCodecFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.width) + (c.rgba ? " rgba" : ""));
        const std::string path = dir / (std::string(c.tag) + ".mov");
        ASSERT_TRUE(PatchedCopy(ClipPath("pcm.mov"), path, "stsd", "avc1", c.tag));
        RecordingOwner owner;
        OpenedDecoder d(owner, path, c.width, c.height, 0, kSoftware, c.rgba);
        EXPECT_FALSE(d.opened);
        EXPECT_EQ(owner.videoOpened, 0);
        EXPECT_EQ(owner.audioOpened, 1);  // the sound is fine
        EXPECT_FALSE(d.probe().HasScaler());
        EXPECT_FALSE(d.probe().HasReadPacket());
        EXPECT_FALSE(d->SeekAndDecode(0.0, 0.0));
        EXPECT_EQ(owner.endOfFile, 1);
        EXPECT_EQ(owner.FrameCount(), 0u);
    }
}

}  // namespace

// A damaged Matroska file (damage_mkv.py): its Vorbis set-up header is corrupt, and of its video
// packets only every KEEP-th is whole. The pictures FFmpeg decodes of it are shown, at FFmpeg's
// times, however many packets around them fail, and the broken sound takes nothing from the
// video: a seek to the start and playback to the end give them all. With every key frame whole
// (every 12th packet) a seek into the middle gives one of them too.
TEST(Unplayable, DamagedMatroskaShowsThePicturesThatDecode) {
    ScratchDir dir;
    const std::string clean = dir / "clean.mkv";
    const std::string bars =
        "color=c=black:s=16x16:r=25:d=4,format=yuv420p,"
        "geq=lum='if(mod(floor(N/pow(2,floor(X*16/W))),2),235,16)':cb=128:cr=128,"
        "scale=320:240:flags=neighbor,setsar=1";
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"" + bars +
        "\" -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -c:v libx264 "
        "-preset veryfast -bf 2 -g 12 -c:a libvorbis '" +
        clean + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const char* source = std::getenv("VELA_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    for (int keep : {12, 50}) {
        SCOPED_TRACE(keep);
        const std::string damaged = dir / ("damaged_" + std::to_string(keep) + ".mkv");
        ASSERT_EQ(std::system(("python3 '" + std::string(source) + "/tests/clips/damage_mkv.py' '" +
                               clean + "' '" + damaged + "' " + std::to_string(keep) + " whole")
                                  .c_str()),
                  0);
        // Frame numbers from the times: a picture decoded against broken references shows
        // whatever it was predicted from.
        const auto frameAt = [](double t) { return static_cast<int>(std::lround(t * 25)); };
        std::vector<int> reference;
        ASSERT_TRUE(DecodePictures(
            damaged, [](AVCodecContext*) {},
            [&](AVFrame* f, AVFormatContext*, AVStream* st) {
                reference.push_back(
                    frameAt(static_cast<double>(f->best_effort_timestamp) * av_q2d(st->time_base)));
                return true;
            }));
        ASSERT_GE(reference.size(), 2u);
        ASSERT_LT(reference.size(), 100u / keep + 2);

        RecordingOwner owner;
        OpenedDecoder d(owner, damaged);
        EXPECT_EQ(owner.videoOpened, 1);
        EXPECT_EQ(owner.audioOpened, 0);
        ASSERT_TRUE(d->SeekAndDecode(0, 0));
        std::vector<int> shown = {frameAt(owner.Last().seconds)};
        d->RecyclePackets();
        for (double t : PlayVideo(d.get(), owner).times) {
            shown.push_back(frameAt(t));
        }
        EXPECT_EQ(shown, reference);
        EXPECT_EQ(d->Error(), DecoderError::None);
        if (keep == 12) {
            ASSERT_TRUE(d->SeekAndDecode(2.5, 2.5));
            const int number = owner.Last().number;
            EXPECT_NE(std::find(reference.begin(), reference.end(), number), reference.end())
                << number;
            EXPECT_EQ(d->Error(), DecoderError::None);
        }
    }
}
