// What a host learns without a probe of its own: why a clip does not play (sigError) and what
// a clip's file holds (GetClipInfo).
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
        bool duringCall;  // reported before the edit returns (else after the seek gives up)
    };
    const std::vector<Case> cases = {
        {"missing", dir / "missing.mp4", false, "0", "file not found", true},
        {"missing folder", dir / "none/clip.mp4", true, "0", "file not found", true},
        {"directory", dir.path, false, "0", "not a regular file", true},
        {"fifo", dir / "fifo.mp4", true, "0", "not a regular file", true},
        {"audio only", ClipPath("audio_only.m4a"), false, "0", "no video stream", true},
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

// A clip whose file did not open still answers with its file and times.
TEST(HostInfo, ClipInfoOfAnUnplayableClip) {
    VelaPlayer* p = CreateVideo(false, false, false, false);
    const QString audio = QString::fromStdString(ClipPath("audio_only.m4a"));
    ASSERT_TRUE(p->AppendVideo(audio, "0", "1.5"));
    const QJsonObject info = ClipInfo(p, 0);
    EXPECT_EQ(info["file"].toString(), audio);
    EXPECT_DOUBLE_EQ(info["end"].toDouble(), 1.5);
    EXPECT_EQ(info["codec"].toString(), "");
    EXPECT_EQ(info["codedWidth"].toInt(), 0);
    EXPECT_EQ(info["frameRate"].toDouble(), 0.0);
    EXPECT_EQ(info["audioSampleRate"].toInt(), 48000);
    p->Release();
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
