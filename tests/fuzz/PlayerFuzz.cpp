// Host-call sequences on one player over real clips: each input is read as a list of calls
// (edits, seeks, steps, play and pause, rates, cache limits, frame caps, clip info, spins of
// the event loop) with their arguments, made on a new player in the order given. After every
// call the player's public state is checked against what any host may rely on:
// - the clip list reads as a run of clips from index 0, and every index outside it as `{}`;
// - the duration is finite, at least 0, and the sum of the clips' lengths;
// - the programme time and the file time are finite, the programme time inside the programme;
// - the rate is finite and within -8 to 8, not 0.
// The time texts of the signals that reach the host are numbers (no "nan", no "inf").
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "VelaPlayer.h"

#ifndef VELA_FUZZ_CLIPS
#define VELA_FUZZ_CLIPS "clips"
#endif

namespace {

// Reads the input a byte at a time; past its end every byte is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    template <typename T, size_t N>
    const T& pick(const T (&table)[N]) {
        return table[byte() % N];
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Small clips of several kinds, a file that does not open and one that is not there.
const char* const kClips[] = {
    "h264_aac.mp4",     "other.mkv",      "mpeg4.avi",     "video_only.mp4",   "h264_60fps.mp4",
    "start_offset.mp4", "audio_only.m4a", "truncated.mp4", "no_such_file.mp4", "h264_refs.mp4"};

const char* const kSpecialTimes[] = {"nan",  "inf", "-inf", "1e308", "-1e308", "1e-300",
                                     "",     "abc", "-0",   "1.99",  "3.999",  "4.04",
                                     "0.04", "2",   "1e9",  "-1e9"};

const double kRates[] = {NAN,       INFINITY, -INFINITY, 0,   1e-300, -1e-300, 1e-12, 1.0 / 64,
                         -1.0 / 64, 100,      -100,      8,   -8,     4,       -4,    2,
                         -2,        1,        -1,        0.5, -0.5,   1.5,     3.7};

const int kCacheLimits[] = {-1, 0, 1, 8, 64, 512, INT_MAX, INT_MIN};

const double kFrameCaps[] = {-1, 0, 1, 30, 60, 1000, NAN, INFINITY, 1e-300, 1e300};

// A time as text: mostly seconds from -1 to 5.3 (inside and around the
// clips, steps of 0.0264 s), sometimes a special value.
QString timeText(Input& in) {
    const uint8_t b = in.byte();
    if (b >= 240) {
        return QString::fromLatin1(kSpecialTimes[b - 240]);
    }
    return QString::number(-1.0 + b * 0.0264, 'g', 12);
}

// An index: mostly -2 to 9, sometimes the ends of the int range.
int index(Input& in) {
    const uint8_t b = in.byte();
    if (b == 254) {
        return INT_MAX;
    }
    if (b == 255) {
        return INT_MIN;
    }
    return static_cast<int>(b % 12) - 2;
}

QString clipPath(Input& in) {
    const char* dir = std::getenv("VELA_TEST_CLIPS");
    return QString::fromUtf8(dir && *dir ? dir : VELA_FUZZ_CLIPS) + "/" + in.pick(kClips);
}

bool isNumberText(const QString& text) {
    bool ok = false;
    const double v = text.toDouble(&ok);
    return ok && std::isfinite(v);
}

struct Host {
    VelaPlayer* player = nullptr;
    int seekReports = 0;
    int lastIndex = -1;
};

void spin(int ms) {
    QElapsedTimer t;
    t.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    } while (t.elapsed() < ms);
}

// Runs the event loop until the next seek report, at most `ms`.
void waitForSeekReport(Host& h, int ms) {
    const int before = h.seekReports;
    QElapsedTimer t;
    t.start();
    while (h.seekReports == before && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

const double kSlack = 1e-6;

void checkState(VelaPlayer* p, const char* call) {
    const double duration = p->GetDuration();
    // Each check names its invariant, which is how run.sh tells failures apart.
    const bool durationFiniteAtLeast0 = std::isfinite(duration) && duration >= 0;
    FUZZ_CHECK(durationFiniteAtLeast0, "after %s: duration %.17g", call, duration);

    double sum = 0;
    int count = 0;
    for (; count < 64; ++count) {
        const QString info = p->GetClipInfo(count);
        if (info == "{}") {
            break;
        }
        const QJsonObject o = QJsonDocument::fromJson(info.toUtf8()).object();
        const bool clipInfoIsAnObject = !o.isEmpty();
        FUZZ_CHECK(clipInfoIsAnObject, "after %s: clip %d info %s", call, count,
                   qUtf8Printable(info));
        const double start = o.value("start").toDouble(NAN);
        const double end = o.value("end").toDouble(NAN);
        const bool clipPointsInOrder =
            std::isfinite(start) && std::isfinite(end) && start >= 0 && end >= start;
        FUZZ_CHECK(clipPointsInOrder, "after %s: clip %d runs %.17g to %.17g", call, count, start,
                   end);
        sum += end - start;
    }
    for (int outside : {count, count + 1, -1, INT_MAX, INT_MIN}) {
        const QString info = p->GetClipInfo(outside);
        const bool clipInfoOutsideIsEmpty = info == "{}";
        FUZZ_CHECK(clipInfoOutsideIsEmpty, "after %s: %d clips, clip info at %d is %s", call, count,
                   outside, qUtf8Printable(info));
    }
    const bool durationIsSumOfClips = std::fabs(sum - duration) <= kSlack * (1 + count);
    FUZZ_CHECK(durationIsSumOfClips, "after %s: duration %.17g, clips sum to %.17g", call, duration,
               sum);

    const double programme = p->GetProgrammeTime();
    const bool programmeTimeInside =
        std::isfinite(programme) && programme >= -kSlack && programme <= duration + kSlack;
    FUZZ_CHECK(programmeTimeInside, "after %s: programme time %.17g in a programme of %.17g", call,
               programme, duration);
    const double file = p->GetCurrentTime();
    const bool fileTimeFinite = std::isfinite(file);
    FUZZ_CHECK(fileTimeFinite, "after %s: file time %.17g", call, file);

    const double rate = p->GetPlaybackRate();
    const bool rateInRange = std::isfinite(rate) && rate != 0 && std::fabs(rate) <= 8;
    FUZZ_CHECK(rateInRange, "after %s: rate %.17g", call, rate);
}

void connectChecks(Host& h) {
    VelaPlayer* p = h.player;
    QObject::connect(
        p, &VelaPlayer::sigTimeUpdate, p, [](int, const QString& file, const QString& programme) {
            const bool timeReportIsNumbers = isNumberText(file) && isNumberText(programme);
            FUZZ_CHECK(timeReportIsNumbers, "sigTimeUpdate(%s, %s)", qUtf8Printable(file),
                       qUtf8Printable(programme));
        });
    QObject::connect(p, &VelaPlayer::sigSeekTimeUpdate, p,
                     [&h](bool, int index, const QString& file, const QString& programme) {
                         const bool seekReportIsNumbers =
                             isNumberText(file) && isNumberText(programme);
                         FUZZ_CHECK(seekReportIsNumbers, "sigSeekTimeUpdate(%s, %s)",
                                    qUtf8Printable(file), qUtf8Printable(programme));
                         ++h.seekReports;
                         h.lastIndex = index;
                     });
    QObject::connect(p, &VelaPlayer::sigPause, p, [](const QString& file) {
        const bool pauseReportIsNumber = isNumberText(file);
        FUZZ_CHECK(pauseReportIsNumber, "sigPause(%s)", qUtf8Printable(file));
    });
}

// One call of the sequence; returns its name for the checks' messages.
const char* call(Host& h, Input& in) {
    VelaPlayer* p = h.player;
    switch (in.byte() % 24) {
        case 0:
        case 1: {
            const QString file = clipPath(in);
            const QString start = timeText(in);
            p->AppendVideo(file, start, timeText(in));
            return "AppendVideo";
        }
        case 2: {
            const int at = index(in);
            const QString file = clipPath(in);
            const QString start = timeText(in);
            p->InsertVideo(at, file, start, timeText(in));
            return "InsertVideo";
        }
        case 3:
            p->RemoveVideo(index(in));
            return "RemoveVideo";
        case 4: {
            const int from = index(in);
            p->SwapVideo(from, index(in));
            return "SwapVideo";
        }
        case 5: {
            const int at = index(in);
            p->SplitVideo(at, timeText(in));
            return "SplitVideo";
        }
        case 6:
            p->MergeVideo(index(in));
            return "MergeVideo";
        case 7:
            p->SetCurrentTime(timeText(in));
            return "SetCurrentTime";
        case 8:
            p->SetTotalProgress(timeText(in));
            return "SetTotalProgress";
        case 9: {
            const int at = index(in);
            p->GoVideoTime(at, timeText(in));
            return "GoVideoTime";
        }
        case 10:
            p->GoPrevFrame();
            return "GoPrevFrame";
        case 11:
            p->GoNextFrame();
            return "GoNextFrame";
        case 12:
            p->Play();
            return "Play";
        case 13:
            p->Pause();
            return "Pause";
        case 14:
            p->SetPlaybackRate(in.pick(kRates));
            return "SetPlaybackRate";
        case 15:
            p->SetFrameCacheLimit(in.pick(kCacheLimits));
            return "SetFrameCacheLimit";
        case 16:
            p->SetMaxFrameRate(in.pick(kFrameCaps));
            return "SetMaxFrameRate";
        case 17:
            p->GetClipInfo(index(in));
            return "GetClipInfo";
        case 18:
            p->SetVolume(timeText(in));
            p->SetMuted(in.byte() & 1);
            return "SetVolume";
        case 19:
            p->getPlayerInfo();
            return "getPlayerInfo";
        case 20:
        case 21:
            spin(in.byte() % 40);
            return "a spin of the event loop";
        case 22:
            waitForSeekReport(h, 50 + in.byte() % 200);
            return "a wait for a seek report";
        default:
            spin(150 + in.byte() % 250);
            return "a long spin of the event loop";
    }
}

constexpr int kMaxCalls = 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static int qtArgc = 1;
    static char* qtArgv[] = {(*argc > 0 ? (*argv)[0] : const_cast<char*>("fuzz_player")), nullptr};
    new QCoreApplication(qtArgc, qtArgv);  // lives to the end of the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Host h;
    h.player = CreateVideo(false, false, (in.byte() & 1) != 0, false);
    FUZZ_CHECK(h.player, "no player");
    connectChecks(h);
    checkState(h.player, "CreateVideo");
    for (int i = 0; i < kMaxCalls && !in.done(); ++i) {
        const char* name = call(h, in);
        checkState(h.player, name);
    }
    h.player->Release();
    // Whatever the player queued to the event loop before it went is handled (and dropped).
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return 0;
}
