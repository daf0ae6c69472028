// What a host learns without a probe of its own: why a clip does not play (sigError) and what
// a clip's file holds (GetClipInfo).
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "VelaPlayer.h"
#include "velacompositor/VelaImage.h"
#include "velacompositor/VelaWGLImage.h"
#include "support/Clips.h"
#include "support/EventLoop.h"
#include "support/FrameNumber.h"

namespace {

struct ErrorReport {
    int index;
    QString file;
    QString message;
    std::thread::id thread;
};

// Records sigError where it is emitted.
class ErrorLog {
public:
    explicit ErrorLog(VelaPlayer* p) {
        QObject::connect(
            p, &VelaPlayer::sigError, p,
            [this](int index, const QString& file, const QString& message) {
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back({index, file, message, std::this_thread::get_id()});
            },
            Qt::DirectConnection);
    }
    std::vector<ErrorReport> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

private:
    std::mutex mutex;
    std::vector<ErrorReport> reports;
};

// A folder of its own for the files a test makes, removed afterwards.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/vela_hostinfo_XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

bool Ffmpeg(const std::string& args) {
    return std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y " + args).c_str()) == 0;
}

// A copy of `source` whose bytes from `fromFraction` of its media data on are zero: the
// container and its index stay intact, the coded pictures there are gone.
bool ZeroMediaData(const std::string& source, const std::string& target, double fromFraction) {
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t mdat = bytes.find("mdat");
    if (mdat == std::string::npos) {
        return false;
    }
    const size_t data = mdat + 4;
    const size_t from = data + static_cast<size_t>((bytes.size() - data) * fromFraction);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), '\0');
    std::ofstream out(target, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

QJsonObject ClipInfo(VelaPlayer* p, int index) {
    const QString text = p->GetClipInfo(index);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    return doc.object();
}

}  // namespace

// Every kind of unplayable file reaches the host as sigError, on the creating thread, with the
// clip's index, the path as given and the reason; the clip is added all the same. Files known
// not to play report inside AppendVideo or InsertVideo; video that only fails when decoded
// reports when the seek to it gives up.
TEST(HostInfo, UnplayableFilesReportWhy) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
    // No frame decodes at all: the stream info leaves the pixel format unknown.
    ASSERT_TRUE(ZeroMediaData(ClipPath("h264_aac.mp4"), dir / "zeroed.mp4", 0.0));
    // The first seconds decode (so the file opens), the last ones do not.
    ASSERT_TRUE(ZeroMediaData(ClipPath("h264_aac.mp4"), dir / "half_zeroed.mp4", 0.4));

    struct Case {
        const char* what;
        std::string path;
        bool insertFirst;  // InsertVideo(0, ...) instead of AppendVideo after a good clip
        const char* start;
        const char* message;
        bool duringCall;  // reported once the file is probed (else after the seek gives up)
    };
    const std::vector<Case> cases = {
        {"missing", dir / "missing.mp4", false, "0", "file not found", true},
        {"missing folder", dir / "none/clip.mp4", true, "0", "file not found", true},
        {"directory", dir.path, false, "0", "not a regular file", true},
        {"fifo", dir / "fifo.mp4", true, "0", "not a regular file", true},
        {"subtitles only", ClipPath("subtitles_only.mkv"), false, "0", "no video stream", true},
        {"noise", ClipPath("random.mp4"), false, "0", "unsupported format", true},
        {"empty", ClipPath("empty.mp4"), true, "0", "unsupported format", true},
        {"zeroed", dir / "zeroed.mp4", false, "0", "cannot decode video", true},
        {"zeroed late", dir / "half_zeroed.mp4", false, "3", "cannot decode video", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VelaPlayer* p = CreateVideo(false, false, false, false);
        ASSERT_NE(p, nullptr);
        ErrorLog log(p);
        const QString file = QString::fromStdString(c.path);
        ASSERT_TRUE(p->AppendVideo(QString::fromStdString(ClipPath("h264_aac.mp4")), "0", "1"));
        int index;
        if (c.insertFirst) {
            index = 0;
            ASSERT_TRUE(p->InsertVideo(0, file, c.start, "4"));
        } else {
            index = 1;
            ASSERT_TRUE(p->AppendVideo(file, c.start, "4"));
        }
        // The probe runs after the call: reading the clip's information waits for it, and the
        // reports of its opening come first.
        p->GetClipInfo(index);
        if (c.duringCall) {
            EXPECT_EQ(log.all().size(), 1u);
        } else {
            EXPECT_TRUE(log.all().empty());
            p->GoVideoTime(index, c.start);
            EXPECT_TRUE(RunUntil([&] { return !log.all().empty(); }, 20000));
        }
        const std::vector<ErrorReport> reports = log.all();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].index, index);
        EXPECT_EQ(reports[0].file, file);
        EXPECT_EQ(reports[0].message.toStdString(), c.message);
        EXPECT_EQ(reports[0].thread, std::this_thread::get_id());
        EXPECT_DOUBLE_EQ(p->GetDuration(), 1.0 + 4.0 - QString(c.start).toDouble());
        p->Release();
    }
}

// A file that changes after its decoder was closed (at most three are open: four files played
// in turn close the first one's) is read again by the next seek to it, and a failure then
// reaches the host as it would have when the clip was added: a FIFO in its place, or a file
// whose pictures do not decode.
TEST(HostInfo, FileChangedAfterItsDecoderClosedReportsOnReopen) {
    TempDir dir;
    ASSERT_TRUE(ZeroMediaData(ClipPath("h264_aac.mp4"), dir / "zeroed.mp4", 0.0));
    struct Case {
        const char* what;
        const char* message;
    };
    for (const Case& c :
         {Case{"fifo", "not a regular file"}, Case{"zeroed", "cannot decode video"}}) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "changing.mp4";
        ASSERT_EQ(std::system(("cp '" + ClipPath("h264_aac.mp4") + "' '" + path + "'").c_str()), 0);
        VelaPlayer* p = CreateVideo(false, false, false, false);
        ErrorLog log(p);
        std::vector<int> seeks;  // the clip of each seek report
        QObject::connect(
            p, &VelaPlayer::sigSeekTimeUpdate, p,
            [&](bool, int index, const QString&, const QString&) { seeks.push_back(index); });
        const QString file = QString::fromStdString(path);
        ASSERT_TRUE(p->AppendVideo(file, "0", "1"));
        for (const char* other : {"other.mkv", "h264_60fps.mp4", "mpeg4.avi"}) {
            ASSERT_TRUE(p->AppendVideo(QString::fromStdString(ClipPath(other)), "0", "1"));
        }
        p->Pause();
        for (int index = 0; index < 4; ++index) {
            seeks.clear();
            p->GoVideoTime(index, "0.5");
            ASSERT_TRUE(RunUntil([&] { return !seeks.empty() && seeks.back() == index; }, 20000));
        }
        ASSERT_TRUE(log.all().empty());
        ASSERT_EQ(unlink(path.c_str()), 0);
        if (std::string(c.what) == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            ASSERT_EQ(rename((dir / "zeroed.mp4").c_str(), path.c_str()), 0);
        }
        p->GoVideoTime(0, "0.5");
        ASSERT_TRUE(RunUntil([&] { return !log.all().empty(); }, 20000));
        const std::vector<ErrorReport> reports = log.all();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].index, 0);
        EXPECT_EQ(reports[0].file, file);
        EXPECT_EQ(reports[0].message.toStdString(), c.message);
        EXPECT_EQ(reports[0].thread, std::this_thread::get_id());
        p->Release();
        unlink(path.c_str());
    }
}

// Release inside sigError: the worker's signals already queued to the host's thread (the seek
// report of the seek that failed is emitted after its error was queued) reach no slot
// afterwards.
TEST(HostInfo, ReleaseInsideSigErrorStopsTheQueuedSignals) {
    TempDir dir;
    ASSERT_TRUE(ZeroMediaData(ClipPath("h264_aac.mp4"), dir / "half_zeroed.mp4", 0.4));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        VelaPlayer* p = CreateVideo(false, false, false, false);
        ASSERT_TRUE(p->AppendVideo(QString::fromStdString(ClipPath("h264_aac.mp4")), "0", "1"));
        ASSERT_TRUE(p->AppendVideo(QString::fromStdString(dir / "half_zeroed.mp4"), "3", "4"));
        std::atomic<int> failedSeekReports{0};  // counted where they are emitted
        QObject::connect(
            p, &VelaPlayer::sigSeekTimeUpdate, p,
            [&](bool, int index, const QString&, const QString&) {
                failedSeekReports += index == 1;
            },
            Qt::DirectConnection);
        QObject host;
        bool released = false;
        int afterRelease = 0;
        const auto late = [&] { afterRelease += released; };
        QObject::connect(p, &VelaPlayer::sigSeekTimeUpdate, &host, late);
        QObject::connect(p, &VelaPlayer::sigTimeUpdate, &host, late);
        QObject::connect(p, &VelaPlayer::sigPlay, &host, late);
        QObject::connect(p, &VelaPlayer::sigPause, &host, late);
        QObject::connect(p, &VelaPlayer::sigError, &host, [&] {
            p->Release();
            released = true;
        });
        // Both files opened and told of (a seek into a clip waits for that).
        p->GetClipInfo(1);
        p->GoVideoTime(1, "3");
        // The host's thread runs no event until the report is queued behind the error.
        for (int ms = 0; failedSeekReports == 0 && ms < 20000; ++ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GT(failedSeekReports.load(), 0);
        ASSERT_TRUE(RunUntil([&] { return released; }, 20000));
        RunUntil([] { return false; }, 300);
        EXPECT_EQ(afterRelease, 0);
    }
}

// Seeks and steps that find no frame at their target in a file that decodes are no errors:
// a seek past the last frame, and a step back from there.
TEST(HostInfo, PlayableClipsReportNothing) {
    VelaPlayer* p = CreateVideo(false, false, false, false);
    ErrorLog log(p);
    std::vector<std::pair<bool, int>> results;  // seek flag and clip of each seek report
    QObject::connect(p, &VelaPlayer::sigSeekTimeUpdate, p,
                     [&](bool seek, int index, const QString&, const QString&) {
                         results.emplace_back(seek, index);
                     });
    const QString clip = QString::fromStdString(ClipPath("other.mkv"));
    ASSERT_TRUE(p->AppendVideo(clip, "0", "1"));
    ASSERT_TRUE(p->AppendVideo(clip, "1", "3.5"));
    p->Pause();                // no cut or end of the programme comes between the commands
    p->GoVideoTime(1, "3.4");  // the last frame is at 2.967
    const auto seen = [&](bool seek, int index) {
        return std::find(results.begin(), results.end(), std::make_pair(seek, index)) !=
               results.end();
    };
    ASSERT_TRUE(RunUntil([&] { return seen(true, 1); }, 20000));
    p->GoPrevFrame();
    ASSERT_TRUE(RunUntil([&] { return seen(false, 1); }, 20000));
    EXPECT_TRUE(log.all().empty());
    p->Release();
}

// ffprobe's reading of a clip's first video and first audio stream: key=value lines.
std::map<std::string, std::string> Probe(const std::string& path) {
    std::map<std::string, std::string> values;
    for (const char* args : {"-select_streams v:0 -show_entries "
                             "stream=codec_name,width,height,sample_aspect_ratio,avg_frame_rate,"
                             "field_order",
                             "-select_streams a:0 -show_entries stream=sample_rate,channels"}) {
        const std::string cmd =
            std::string("ffprobe -v error ") + args + " -of default=nw=1 '" + path + "'";
        FILE* pipe = popen(cmd.c_str(), "r");
        if (!pipe) {
            continue;
        }
        char line[256];
        while (fgets(line, sizeof line, pipe)) {
            std::string s(line);
            s.erase(s.find_last_not_of("\n") + 1);
            const size_t eq = s.find('=');
            if (eq != std::string::npos) {
                values[s.substr(0, eq)] = s.substr(eq + 1);
            }
        }
        pclose(pipe);
    }
    return values;
}

// "a/b" or "a:b" as a number.
double Ratio(const std::string& text) {
    const size_t sep = text.find_first_of("/:");
    return std::stod(text.substr(0, sep)) / std::stod(text.substr(sep + 1));
}

struct ExpectedClip {
    QString file;
    double start, end, rate;
    std::string codec;
    int codedW, codedH, displayW, displayH;
    double aspect;
    int rotation, audioRate, channels;
    std::string fieldOrder;  // ffprobe's: "progressive", "tt", "bb", ... or "unknown"
};

void ExpectClipInfo(VelaPlayer* p, int index, const ExpectedClip& e) {
    SCOPED_TRACE(e.file.toStdString());
    const QJsonObject info = ClipInfo(p, index);
    EXPECT_EQ(info.size(), 20);
    EXPECT_EQ(info["file"].toString(), e.file);
    EXPECT_DOUBLE_EQ(info["start"].toDouble(), e.start);
    EXPECT_DOUBLE_EQ(info["end"].toDouble(), e.end);
    EXPECT_NEAR(info["frameRate"].toDouble(), e.rate, 1e-12);
    EXPECT_NEAR(info["frameDuration"].toDouble(), 1.0 / e.rate, 1e-12);
    EXPECT_EQ(info["codec"].toString().toStdString(), e.codec);
    EXPECT_EQ(info["codedWidth"].toInt(), e.codedW);
    EXPECT_EQ(info["codedHeight"].toInt(), e.codedH);
    EXPECT_EQ(info["displayWidth"].toInt(), e.displayW);
    EXPECT_EQ(info["displayHeight"].toInt(), e.displayH);
    EXPECT_NEAR(info["sampleAspect"].toDouble(), e.aspect, 1e-12);
    EXPECT_EQ(info["rotation"].toInt(), e.rotation);
    EXPECT_EQ(info["audioSampleRate"].toInt(), e.audioRate);
    EXPECT_EQ(info["audioChannels"].toInt(), e.channels);
    // Plain SDR pictures, upright or turned, never mirrored.
    EXPECT_FALSE(info["mirror"].toBool());
    EXPECT_EQ(info["transfer"].toString(), "sdr");
    const std::map<std::string, std::string> order = {{"progressive", "progressive"},
                                                      {"tt", "tff"},
                                                      {"tb", "tff"},
                                                      {"bb", "bff"},
                                                      {"bt", "bff"},
                                                      {"unknown", ""}};
    ASSERT_TRUE(order.count(e.fieldOrder)) << e.fieldOrder;
    EXPECT_EQ(info["fieldOrder"].toString().toStdString(), order.at(e.fieldOrder));
    EXPECT_EQ(info["interlaced"].toBool(),
              e.fieldOrder != "progressive" && e.fieldOrder != "unknown");
}

// GetClipInfo against ffprobe's reading of two test clips (their pixels are not square: the
// bars are drawn at 16x16 and stretched), and a turned clip with wide pixels made here.
TEST(HostInfo, ClipInfoDescribesEachClip) {
    VelaPlayer* p = CreateVideo(false, false, false, false);
    const std::vector<std::pair<std::string, std::pair<double, double>>> clips = {
        {ClipPath("h264_aac.mp4"), {0.5, 3.5}}, {ClipPath("other.mkv"), {0, 2.25}}};
    for (size_t i = 0; i < clips.size(); ++i) {
        const std::string& path = clips[i].first;
        ASSERT_TRUE(p->AppendVideo(QString::fromStdString(path),
                                   QString::number(clips[i].second.first),
                                   QString::number(clips[i].second.second)));
        std::map<std::string, std::string> probe = Probe(path);
        ASSERT_EQ(probe.size(), 8u) << path;
        const int w = std::stoi(probe["width"]);
        const int h = std::stoi(probe["height"]);
        const double sar = Ratio(probe["sample_aspect_ratio"]);
        ExpectClipInfo(
            p, static_cast<int>(i),
            {QString::fromStdString(path), clips[i].second.first, clips[i].second.second,
             Ratio(probe["avg_frame_rate"]), probe["codec_name"], w, h,
             static_cast<int>(std::lround(w * sar)), h, sar, 0, std::stoi(probe["sample_rate"]),
             std::stoi(probe["channels"]), probe["field_order"]});
    }

    TempDir dir;
    // The rotate tag is written only when the streams are copied.
    const std::string plain = dir / "plain.mp4";
    const std::string turned = dir / "turned.mp4";
    ASSERT_TRUE(
        Ffmpeg("-f lavfi -i \"color=c=black:s=16x16:r=25:d=1,format=yuv420p,"
               "geq=lum='if(mod(floor(N/pow(2,floor(X*16/W))),2),235,16)':cb=128:cr=128,"
               "scale=320:240:flags=neighbor,setsar=4/3\" -f lavfi -i "
               "sine=sample_rate=44100:duration=1 -ac 1 -c:v libx264 -preset veryfast "
               "-c:a aac " +
               plain));
    ASSERT_TRUE(Ffmpeg("-i " + plain + " -c copy -metadata:s:v:0 rotate=90 " + turned));
    // Which way ffmpeg turns it for display: frame 1 lights only the leftmost bar, which a
    // clockwise quarter turn brings to the top and a counter-clockwise one to the bottom.
    const std::string shown = dir / "frame1.gray";
    ASSERT_TRUE(Ffmpeg("-i " + turned + " -vf 'select=eq(n\\,1)' -frames:v 1 -f rawvideo" +
                       " -pix_fmt gray " + shown));
    std::ifstream in(shown, std::ios::binary);
    const std::string gray((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(gray.size(), 240u * 320u);  // turned: 240 wide, 320 high
    const bool topLit = static_cast<uint8_t>(gray[120]) > 128;
    const bool bottomLit = static_cast<uint8_t>(gray[319 * 240 + 120]) > 128;
    ASSERT_NE(topLit, bottomLit);

    ASSERT_TRUE(p->AppendVideo(QString::fromStdString(turned), "0.2", "0.8"));
    // 320 pixels 4:3 wide show 427 wide; the quarter turn makes that the height.
    ExpectClipInfo(p, 2,
                   {QString::fromStdString(turned), 0.2, 0.8, 25, "h264", 320, 240, 240, 427,
                    4.0 / 3.0, topLit ? 90 : 270, 44100, 1, Probe(turned)["field_order"]});

    // The text is compact, its keys in ascending order.
    EXPECT_TRUE(p->GetClipInfo(0).startsWith("{\"audioChannels\":2,\"audioSampleRate\":48000,"))
        << p->GetClipInfo(0).toStdString();
    for (int index : {-1, 3, 1000}) {
        EXPECT_EQ(p->GetClipInfo(index), "{}") << index;
    }
    p->Release();
}

// What the host was shown, frame by frame: the picture's size, whether it is black all over,
// and the frame number its bars read as (CPU images read directly, GL images read back).
class ShownFrames {
public:
    struct Frame {
        long width = 0;
        long height = 0;
        bool gl = false;
        bool black = false;
        int number = -1;
    };
    explicit ShownFrames(VelaPlayer* p) {
        QObject::connect(
            p, &VelaPlayer::sigVideoFrame, p, [this](int, const VelaImage* image) { take(image); },
            Qt::DirectConnection);
    }
    std::vector<Frame> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }

private:
    void take(const VelaImage* image) {
        Frame f;
        std::vector<uint8_t> rgba;  // bytes B, G, R, A or R, G, B, A: black either way
        if (const auto* mem = dynamic_cast<const VelaMemoryImage*>(image)) {
            f.width = mem->width();
            f.height = mem->height();
            const auto* bits = reinterpret_cast<const uint8_t*>(mem->bits());
            for (long y = 0; y < f.height; ++y) {
                const uint8_t* row = bits + y * mem->bitsPerLine();
                rgba.insert(rgba.end(), row, row + 4 * f.width);
            }
        } else if (const auto* glImage = dynamic_cast<const VelaWGLImage*>(image)) {
            f.gl = true;
            f.width = glImage->width();
            f.height = glImage->height();
            auto binder = const_cast<VelaWGLImage*>(glImage)->bindAsFramebuffer();
            if (binder.isBound()) {
                rgba.resize(static_cast<size_t>(f.width * f.height * 4));
                glReadPixels(0, 0, static_cast<GLsizei>(f.width), static_cast<GLsizei>(f.height),
                             GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
            }
        }
        if (!rgba.empty()) {
            f.black = std::all_of(rgba.begin(), rgba.end(), [&](const uint8_t& b) {
                return (&b - rgba.data()) % 4 == 3 || b <= 8;
            });
            f.number = FrameNumberFromRgba(rgba.data() + 4 * f.width * (f.height / 2),
                                           static_cast<int>(f.width));
        }
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(f);
    }
    std::mutex mutex;
    std::vector<Frame> frames;
};

// A seek into a clip that does not play, and a cut into one, tell the host which clip and
// why, and put a black picture of the programme's size in place of the last one shown: on the
// CPU and the GPU frame path, for a file that is missing and for one whose pictures at the
// target are damaged. (The window path is covered by the engine's window test.)
TEST(HostInfo, SeekOrCutIntoAClipThatDoesNotPlayShowsBlack) {
    TempDir dir;
    const std::string damaged = dir / "half_zeroed.mp4";
    ASSERT_TRUE(ZeroMediaData(ClipPath("h264_aac.mp4"), damaged, 0.4));
    const QString good = QString::fromStdString(ClipPath("h264_aac.mp4"));
    struct Case {
        const char* what;
        bool gpu;
        std::string file;
        const char* start;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"missing, CPU", false, dir / "missing.mp4", "0", "file not found"},
        {"missing, GPU", true, dir / "missing.mp4", "0", "file not found"},
        {"damaged, CPU", false, damaged, "3", "cannot decode video"},
        {"damaged, GPU", true, damaged, "3", "cannot decode video"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VelaPlayer* p = CreateVideo(false, false, false, c.gpu);
        if (c.gpu) {
            ASSERT_EQ(p->getSuppoortEffectState(), 0);
            p->SetVideoTagID(3);
        }
        ErrorLog errors(p);
        ShownFrames shown(p);
        int seeks = 0;
        QObject::connect(p, &VelaPlayer::sigSeekTimeUpdate, p,
                         [&](bool, int, const QString&, const QString&) { ++seeks; });
        const QString bad = QString::fromStdString(c.file);
        ASSERT_TRUE(p->AppendVideo(good, "0", "2"));
        ASSERT_TRUE(p->AppendVideo(bad, c.start, "4"));
        ASSERT_TRUE(p->AppendVideo(good, "2", "3"));
        p->Pause();
        p->GoVideoTime(0, "1");
        const auto shows = [&](int number) {
            const std::vector<ShownFrames::Frame> f = shown.all();
            return !f.empty() && f.back().number == number && !f.back().black;
        };
        ASSERT_TRUE(RunUntil([&] { return shows(25); }, 20000));
        const size_t errorsBefore = errors.all().size();

        // The seek.
        p->GoVideoTime(1, c.start);
        ASSERT_TRUE(RunUntil([&] { return errors.all().size() > errorsBefore; }, 20000));
        ErrorReport report = errors.all().back();
        EXPECT_EQ(report.index, 1);
        EXPECT_EQ(report.file, bad);
        EXPECT_EQ(report.message.toStdString(), c.message);
        ASSERT_TRUE(RunUntil(
            [&] {
                const std::vector<ShownFrames::Frame> f = shown.all();
                return !f.empty() && f.back().black;
            },
            20000));
        const ShownFrames::Frame black = shown.all().back();
        EXPECT_EQ(black.width, 320);
        EXPECT_EQ(black.height, 240);
        EXPECT_EQ(black.gl, c.gpu);

        // The cut: played from just before the end of clip 0, into clip 1 and on to clip 2.
        p->GoVideoTime(0, "1.8");
        ASSERT_TRUE(RunUntil([&] { return shows(45); }, 20000));
        const size_t framesBefore = shown.all().size();
        const size_t errorsAtCut = errors.all().size();
        p->Play();
        ASSERT_TRUE(RunUntil([&] { return shows(55); }, 20000));
        ASSERT_GT(errors.all().size(), errorsAtCut);
        EXPECT_EQ(errors.all()[errorsAtCut].index, 1);
        const std::vector<ShownFrames::Frame> frames = shown.all();
        std::vector<int> sequence;  // -2 for black
        for (size_t i = framesBefore; i < frames.size(); ++i) {
            sequence.push_back(frames[i].black ? -2 : frames[i].number);
        }
        const auto blackAt = std::find(sequence.begin(), sequence.end(), -2);
        ASSERT_NE(blackAt, sequence.end()) << testing::PrintToString(sequence);
        // Clip 0's last frames, black, then clip 2 from its start (frame 50).
        EXPECT_TRUE(std::all_of(sequence.begin(), blackAt, [](int n) { return n < 50; }))
            << testing::PrintToString(sequence);
        EXPECT_TRUE(std::all_of(blackAt + 1, sequence.end(), [](int n) { return n >= 50; }))
            << testing::PrintToString(sequence);
        p->Release();
    }
}

// The file's span: fileStart is its first frame's time, fileDuration reaches to the end of its
// last frame, against ffmpeg's list of frame times (in MP4, Matroska, AVI, QuickTime, and a
// file whose video starts late).
TEST(HostInfo, ClipInfoGivesTheFileSpan) {
    VelaPlayer* p = CreateVideo(false, false, false, false);
    const char* const clips[] = {"h264_aac.mp4", "other.mkv",      "mpeg4.avi",
                                 "pcm.mov",      "h264_60fps.mp4", "start_offset.mp4"};
    int index = 0;
    for (const char* name : clips) {
        SCOPED_TRACE(name);
        const std::string path = ClipPath(name);
        std::ifstream list(path + ".frames");
        std::vector<double> times;
        for (double t; list >> t;) {
            times.push_back(t);
        }
        ASSERT_FALSE(times.empty());
        const auto [first, last] = std::minmax_element(times.begin(), times.end());
        ASSERT_TRUE(p->AppendVideo(QString::fromStdString(path), "0", "1"));
        const QJsonObject info = ClipInfo(p, index++);
        const double frame = info["frameDuration"].toDouble();
        EXPECT_NEAR(info["fileStart"].toDouble(), *first, 1e-6);
        EXPECT_NEAR(info["fileDuration"].toDouble(), *last + frame - *first, frame / 2);
    }
    // A file that did not open has no span.
    ASSERT_TRUE(p->AppendVideo(QString::fromStdString(ClipPath("random.mp4")), "0", "1"));
    EXPECT_EQ(ClipInfo(p, index)["fileDuration"].toDouble(), 0.0);
    p->Release();
}

// A transport stream whose times start an hour in plays whole, every frame, when it is
// appended from its fileStart to fileStart + fileDuration: a host needs no probe of its own.
TEST(HostInfo, WholeFileFromItsSpan) {
    TempDir dir;
    const std::string ts = dir / "late.ts";
    ASSERT_TRUE(
        Ffmpeg("-f lavfi -i \"color=c=black:s=16x16:r=25:d=2,format=yuv420p,"
               "geq=lum='if(mod(floor(N/pow(2,floor(X*16/W))),2),235,16)':cb=128:cr=128,"
               "scale=320:240:flags=neighbor\" -f lavfi -i sine=sample_rate=48000:duration=2 "
               "-c:v libx264 -preset veryfast -c:a aac -output_ts_offset 3600 -f mpegts " +
               ts));
    VelaPlayer* p = CreateVideo(false, false, false, false);
    p->SetMaxFrameRate(0);
    std::mutex mutex;
    std::vector<int> shown;
    QObject::connect(
        p, &VelaPlayer::sigVideoFrame, p,
        [&](int, const VelaImage* image) {
            const auto* mem = dynamic_cast<const VelaMemoryImage*>(image);
            if (!mem) {
                return;
            }
            const auto* row = reinterpret_cast<const uint8_t*>(mem->bits()) +
                              static_cast<size_t>(mem->height() / 2) * mem->bitsPerLine();
            std::lock_guard<std::mutex> lock(mutex);
            shown.push_back(FrameNumberFromRgba(row, static_cast<int>(mem->width())));
        },
        Qt::DirectConnection);
    bool ended = false;
    QObject::connect(p, &VelaPlayer::sigAudioTime, p, [&](const QString&) { ended = true; });

    // Opened once to read the span, then appended with it.
    ASSERT_TRUE(p->AppendVideo(QString::fromStdString(ts), "0", "0"));
    const QJsonObject info = ClipInfo(p, 0);
    const double start = info["fileStart"].toDouble();
    const double length = info["fileDuration"].toDouble();
    EXPECT_NEAR(start, 3601.4, 0.05);  // the muxer's own delay comes on top of the offset
    EXPECT_NEAR(length, 2.0, 1e-6);
    ASSERT_TRUE(p->RemoveVideo(0));
    {
        std::lock_guard<std::mutex> lock(mutex);
        shown.clear();
    }
    ended = false;
    ASSERT_TRUE(p->AppendVideo(QString::fromStdString(ts), QString::number(start, 'g', 17),
                               QString::number(start + length, 'g', 17)));
    ASSERT_TRUE(RunUntil([&] { return ended; }, 30000));
    std::vector<int> frames;
    {
        std::lock_guard<std::mutex> lock(mutex);
        frames = shown;
    }
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    std::vector<int> all(50);
    for (int i = 0; i < 50; ++i) {
        all[i] = i;
    }
    EXPECT_EQ(frames, all);
    p->Release();
}

// A clip whose file did not open still answers with its file and times; a clip of sound
// alone with its sound's, and no video.
TEST(HostInfo, ClipInfoOfClipsWithoutVideo) {
    VelaPlayer* p = CreateVideo(false, false, false, false);
    const QString subtitles = QString::fromStdString(ClipPath("subtitles_only.mkv"));
    const QString audio = QString::fromStdString(ClipPath("audio_only.m4a"));
    ASSERT_TRUE(p->AppendVideo(subtitles, "0", "1.5"));
    ASSERT_TRUE(p->AppendVideo(audio, "0", "1.5"));
    for (int i : {0, 1}) {
        const QJsonObject info = ClipInfo(p, i);
        EXPECT_EQ(info["file"].toString(), i == 0 ? subtitles : audio);
        EXPECT_DOUBLE_EQ(info["end"].toDouble(), 1.5);
        EXPECT_EQ(info["codec"].toString(), "");
        EXPECT_EQ(info["codedWidth"].toInt(), 0);
        EXPECT_EQ(info["frameRate"].toDouble(), 0.0);
        EXPECT_EQ(info["audioSampleRate"].toInt(), i == 0 ? 0 : 48000);
    }
    EXPECT_NEAR(ClipInfo(p, 1)["fileDuration"].toDouble(), 2.0, 0.05);
    p->Release();
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
