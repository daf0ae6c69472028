// The engine's sound, listened to through SDL's disk driver: what the device played is compared
// sample by sample with the clip's own sound as the decoder gives it, so every gap, repeat,
// loss, seek and volume change shows as where the played stretches sit in the clip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "decoder/ClipDecoder.h"
#include "output/AudioDevice.h"
#include "support/Clips.h"
#include "support/EngineRecorder.h"

// Where the device stands: how much of the ring's sound has left for the driver.
struct PlayerAudioProbe {
    static uint64_t BytesConsumed(Player& p) { return p.audioDevice.GetPosition().bytesConsumed; }
};

namespace {

constexpr int kRate = 48000;  // every clip's sound plays at the first clip's rate
constexpr int kFrameBytes = 4;

// Interleaved stereo signed 16-bit.
struct Pcm {
    std::vector<int16_t> s;
    size_t frames() const { return s.size() / 2; }
    bool zero(size_t f) const { return s[2 * f] == 0 && s[2 * f + 1] == 0; }
    // Equal within a few steps: after a seek the codec's output settles to within that of the
    // clip read straight through (while two periods of its tone differ by far more).
    bool same(size_t f, const Pcm& o, size_t g) const {
        return std::abs(s[2 * f] - o.s[2 * g]) <= 3 && std::abs(s[2 * f + 1] - o.s[2 * g + 1]) <= 3;
    }
};

Pcm PcmFromBytes(const uint8_t* data, size_t bytes) {
    Pcm p;
    p.s.resize(bytes / 2);
    std::memcpy(p.s.data(), data, p.s.size() * 2);
    return p;
}

// A clip's sound as the engine receives it: a fresh decoder seeks to the clip's start (so the
// codec starts from the same state as the engine's after its first seek) and is read to the end,
// one chunk at a time, resampled to kRate.
class Reference : public IDecoderCallback {
public:
    explicit Reference(const std::string& clip, float volume = 1.0f, double from = 0) {
        ClipDecoder* d = ClipDecoder::Create(this);
        if (d->Open(ClipPath(clip).c_str(), 0, 0, kRate, false, false)) {
            d->SeekAndDecode(from, from);
            chunkBytes = d->GetAudioBufferSize();
            std::vector<uint8_t> bytes;
            for (int idle = 0; idle < 3;) {
                double t = 0;
                int n = 0;
                if (const uint8_t* c = d->DecodeAudio(&t, &n)) {
                    std::vector<uint8_t> scaled(c, c + n);
                    output::ScaleAudioChunk(scaled.data(), c, n, volume, false, 2);
                    starts.push_back(bytes.size() / kFrameBytes);
                    times.push_back(t);
                    sizes.push_back(n);
                    bytes.insert(bytes.end(), scaled.begin(), scaled.end());
                    idle = 0;
                    continue;
                }
                if (endOfFile) {
                    ++idle;  // the codec and the resampler give up their tails
                }
                d->ReadPackets();
            }
            pcm = PcmFromBytes(bytes.data(), bytes.size());
            Index();
        }
        d->Close();
        d->Release();
    }

    // File time of a frame of the sound.
    double TimeAt(size_t frame) const {
        auto it = std::upper_bound(starts.begin(), starts.end(), frame);
        if (it == starts.begin()) {
            return 0;
        }
        const size_t i = static_cast<size_t>(it - starts.begin()) - 1;
        return times[i] + static_cast<double>(frame - starts[i]) / kRate;
    }

    // Frames of the sound that start with played[at..at+kKey).
    const std::vector<uint32_t>* Candidates(const Pcm& played, size_t at) const {
        auto it = index.find(Key(played, at));
        return it == index.end() ? nullptr : &it->second;
    }

    static constexpr size_t kKey = 8;
    Pcm pcm;
    int chunkBytes = 0;
    std::vector<size_t> starts;  // first frame of each chunk
    std::vector<double> times;   // file time of each chunk
    std::vector<int> sizes;      // bytes of each chunk

    // IDecoderCallback: the audio side always wants more, so one read goes to the end.
    void OnVideoStreamOpened(int, int, int) override {}
    void OnAudioStreamOpened(int, int, int, int) override {}
    bool OnVideoPacketQueued() override { return true; }
    bool OnAudioPacketQueued() override { return false; }
    void OnVideoFrame(double, VelaAVFrameWrap) override {}
    void OnEndOfFile() override { endOfFile = true; }

private:
    static uint64_t Key(const Pcm& p, size_t at) {
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < 2 * kKey; ++i) {
            h = (h ^ static_cast<uint16_t>(p.s[2 * at + i])) * 1099511628211ull;
        }
        return h;
    }
    void Index() {
        for (size_t f = 0; f + kKey <= pcm.frames(); ++f) {
            if (pcm.zero(f)) {
                continue;  // silence is found as such, not as a clip's sound
            }
            index[Key(pcm, f)].push_back(static_cast<uint32_t>(f));
        }
    }
    bool endOfFile = false;
    std::unordered_map<uint64_t, std::vector<uint32_t>> index;
};

// One stretch of what was played: silence, a stretch of one reference, or sound that is neither.
struct Piece {
    enum Kind { Silence, Match, Other } kind = Silence;
    size_t at = 0;   // first played frame
    size_t len = 0;  // frames
    int ref = -1;    // Match: which reference
    size_t refAt = 0;
    double seconds() const { return static_cast<double>(len) / kRate; }
};

size_t Distance(size_t a, size_t b) {
    return a > b ? a - b : b - a;
}

// Splits the played sound into pieces. Silence shorter than kMinSilence frames inside sound
// that is no reference's is counted as that sound.
std::vector<Piece> Trace(const Pcm& played, const std::vector<const Reference*>& refs) {
    constexpr size_t kMinSilence = 16;
    std::vector<Piece> out;
    const size_t n = played.frames();
    auto extend = [&](const Reference& r, size_t at, size_t refAt) {
        size_t len = 0;
        while (at + len < n && refAt + len < r.pcm.frames() &&
               played.same(at + len, r.pcm, refAt + len)) {
            ++len;
        }
        return len;
    };
    auto push = [&](Piece::Kind kind, size_t at, size_t len) {
        if (!out.empty() && out.back().kind == kind && kind != Piece::Match &&
            out.back().at + out.back().len == at) {
            out.back().len += len;
            return;
        }
        Piece p;
        p.kind = kind;
        p.at = at;
        p.len = len;
        out.push_back(p);
    };
    size_t f = 0;
    size_t last = 0;  // where the last stretch of a reference ended
    while (f < n) {
        // The longest stretch of a reference that starts here.
        Piece best;
        if (f + Reference::kKey <= n && !played.zero(f)) {
            for (size_t r = 0; r < refs.size(); ++r) {
                if (const std::vector<uint32_t>* c = refs[r]->Candidates(played, f)) {
                    for (uint32_t refAt : *c) {
                        const size_t len = extend(*refs[r], f, refAt);
                        // A tone repeats itself: of equally long stretches, the one that goes on
                        // from the last one is taken.
                        const bool nearer = best.ref == static_cast<int>(r) &&
                                            Distance(refAt, last) < Distance(best.refAt, last);
                        if (len > best.len || (len == best.len && nearer)) {
                            best.kind = Piece::Match;
                            best.at = f;
                            best.len = len;
                            best.ref = static_cast<int>(r);
                            best.refAt = refAt;
                        }
                    }
                }
            }
        }
        if (best.len >= Reference::kKey) {
            // A reference stretch may begin with zeros (a codec's start-up): take them back from
            // the silence or unknown sound before it.
            const Reference& r = *refs[static_cast<size_t>(best.ref)];
            while (!out.empty() && out.back().kind != Piece::Match && best.refAt > 0 &&
                   played.same(best.at - 1, r.pcm, best.refAt - 1)) {
                --best.at;
                --best.refAt;
                ++best.len;
                if (--out.back().len == 0) {
                    out.pop_back();
                }
            }
            out.push_back(best);
            f = best.at + best.len;
            last = best.refAt + best.len;
            continue;
        }
        if (played.zero(f)) {
            size_t run = 0;
            while (f + run < n && played.zero(f + run)) {
                ++run;
            }
            push(run >= kMinSilence ? Piece::Silence : Piece::Other, f, run);
            f += run;
            continue;
        }
        push(Piece::Other, f, 1);
        ++f;
    }
    return out;
}

std::string Describe(const std::vector<Piece>& pieces, const std::vector<const Reference*>& refs) {
    std::ostringstream s;
    s.precision(4);
    s << std::fixed;
    for (const Piece& p : pieces) {
        switch (p.kind) {
            case Piece::Silence:
                s << " | silence " << p.seconds() << "s";
                break;
            case Piece::Other:
                s << " | other " << p.len << " frames";
                break;
            case Piece::Match: {
                const Reference& r = *refs[static_cast<size_t>(p.ref)];
                s << " | clip" << p.ref << " " << r.TimeAt(p.refAt) << "-"
                  << r.TimeAt(p.refAt + p.len) << "s (frame " << p.refAt << "+" << p.len << ")";
                break;
            }
        }
    }
    return s.str();
}

// The played pieces that carry a reference's sound, with the sound that is neither alongside
// (so that a test can see every bit of sound that is not where it belongs).
std::vector<Piece> Sounds(const std::vector<Piece>& pieces) {
    std::vector<Piece> out;
    for (const Piece& p : pieces) {
        if (p.kind != Piece::Silence) {
            out.push_back(p);
        }
    }
    return out;
}

// Frequency of the left channel over frames [begin, end) at kRate, from its zero crossings
// (interpolated between samples).
// The sound pieces with the first chunk after each seek or cut taken as one: a codec that
// starts afresh gives slightly other samples there, in which a tone's period can match the clip
// here and there for a few frames. Matches shorter than a chunk merge with the sound around
// them into one piece of other sound.
std::vector<Piece> Settled(const std::vector<Piece>& sound) {
    std::vector<Piece> out;
    for (Piece p : sound) {
        if (p.kind == Piece::Match && p.len < 1024) {
            p.kind = Piece::Other;
        }
        if (p.kind == Piece::Other && !out.empty() && out.back().kind == Piece::Other &&
            out.back().at + out.back().len == p.at) {
            out.back().len += p.len;
            continue;
        }
        out.push_back(p);
    }
    return out;
}

double Frequency(const Pcm& p, size_t begin, size_t end) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t f = begin + 1; f < end; ++f) {
        const double a = p.s[2 * (f - 1)], b = p.s[2 * f];
        if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) {
            const double at = static_cast<double>(f - 1) + a / (a - b);
            if (first < 0) {
                first = at;
            }
            last = at;
            ++crossings;
        }
    }
    if (crossings < 3) {
        return 0;
    }
    return (crossings - 1) / 2.0 / ((last - first) / kRate);
}

int Peak(const Pcm& p, size_t begin, size_t end) {
    int peak = 0;
    for (size_t i = 2 * begin; i < 2 * end; ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(p.s[i])));
    }
    return peak;
}

// The owner of the engine for these tests: a recorder whose play report can hold the worker
// for a while (the worker reports the play after it restarted the device), so that the device
// plays out what it holds and runs dry.
class HoldingRecorder : public EngineRecorder {
public:
    using EngineRecorder::EngineRecorder;
    void HoldNextPlay(double seconds) { hold.store(seconds); }
    void OnPlay(Player* p) override {
        EngineRecorder::OnPlay(p);
        const double s = hold.exchange(0);
        if (s > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(s * 1000)));
        }
    }

private:
    std::atomic<double> hold{0};
};

// The clock's origin as the time reports show it: wall time minus programme time, over the
// reports within [from, to) seconds of the recorder's start (median, so a late report does
// not count). NaN when there is none.
double ClockOrigin(EngineRecorder& rec, double from, double to) {
    std::vector<double> v;
    for (const EngineEvent& e : rec.named("TimeUpdate")) {
        if (e.wallSeconds >= from && e.wallSeconds < to) {
            v.push_back(e.wallSeconds - e.programmeTime);
        }
    }
    if (v.empty()) {
        return NAN;
    }
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

double WallOf(EngineRecorder& rec, const std::string& name, size_t nth = 0) {
    auto v = rec.named(name);
    return nth < v.size() ? v[nth].wallSeconds : NAN;
}

class EngineSound : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        const char* dir = std::getenv("TMPDIR");
        file = std::string(dir && *dir ? dir : "/tmp") + "/vela_engine_" + name + "_" +
               std::to_string(getpid()) + ".raw";
        // Read when the first clip with sound opens the device.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
        player = std::make_unique<Player>();
        rec = std::make_unique<HoldingRecorder>(*player);
        made = std::chrono::steady_clock::now();
        player->Init(rec.get(), false, false, false);
    }
    void TearDown() override {
        Stop();
        std::remove(file.c_str());
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        unsetenv("SDL_DISKAUDIOFILE");
    }
    // Appends a clip; the first one opens the device, and the wall time of that is where the
    // played file begins.
    void Append(const std::string& clip, double start, double end) {
        ASSERT_TRUE(player->AppendVideo(ClipPath(clip).c_str(), start, end));
        if (std::isnan(openedAt)) {
            // Taken after the append: the device opens near its end, once the file's streams
            // are found (which can take long, under the sanitizers the more).
            openedAt = Now();
        }
    }
    double Now() {
        // The recorder's own scale: it was made right after the player.
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();
    }
    void WaitForPlay() {
        ASSERT_TRUE(rec->waitUntil([&] { return rec->count("Play") > 0; }, 60)) << rec->tail();
    }
    // Shuts the engine down (the device closes its file) and reads what was played.
    Pcm Stop() {
        if (player) {
            player->Shutdown();
            player.reset();
        }
        closedAt = Now();
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        Pcm p = PcmFromBytes(bytes.data(), bytes.size());
        // SDL's disk driver writes a little slower than real time; what it wrote spans the
        // time from the device's opening to its closing.
        if (p.frames() > 0) {
            diskScale = (closedAt - openedAt) / (static_cast<double>(p.frames()) / kRate);
        }
        return p;
    }
    // Wall time (the recorder's scale) at which a played frame was written.
    double WallAt(size_t frame) const {
        return openedAt + static_cast<double>(frame) / kRate * diskScale;
    }
    // How far the clock runs ahead of the sound of a played stretch: the sound's origin (wall
    // time of its first frame minus that frame's file time) minus the clock's origin.
    double ClockLead(const Piece& p, const Reference& r, double clockOrigin) const {
        return WallAt(p.at) - r.TimeAt(p.refAt) - clockOrigin;
    }

    std::string file;
    std::chrono::steady_clock::time_point made;
    std::unique_ptr<Player> player;
    std::unique_ptr<HoldingRecorder> rec;
    double openedAt = NAN;
    double closedAt = NAN;
    double diskScale = 1.0;
};

// A buffer that goes to a drained device re-anchors the clock on its first chunk; the device
// starts it at its next pull, up to one device buffer (20 ms) later. Play after a pause goes on
// from where the clock stopped. Where the disk driver's file sits in time is known to a few
// tens of milliseconds (its pace is taken from the opening and closing of the device). A clock
// that went on through a silence instead would be off by the whole silence (0.3 s and more in
// these tests). The benchmark bench/sync measures the offset itself. The sanitizer builds run
// several times slower on a busy machine, and their threads wake later.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kMaxLead = 0.12;
constexpr double kLeadError = 0.08;
#else
constexpr double kMaxLead = 0.08;
constexpr double kLeadError = 0.04;
#endif

bool Near(size_t a, size_t b, size_t frames = 2) {
    return Distance(a, b) <= frames;
}

}  // namespace

// Two files with different rates: the device keeps the first one's rate and the second is
// resampled to it; each is heard whole and in order, the cut is the only break, and the clock
// starts from the first buffer of sound.
TEST_F(EngineSound, TwoFilesPlayAtTheFirstFilesRateInOrder) {
    Append("h264_aac.mp4", 0, 1.0);  // 48 kHz, 440 Hz
    Append("other.mkv", 0, 1.0);     // 44.1 kHz, 880 Hz
    WaitForPlay();
    const double play = WallOf(*rec, "Play");
    ASSERT_TRUE(rec->waitUntil([&] { return rec->count("AudioTime") > 0; }, 60)) << rec->tail();
    rec->pump(0.3);
    const double stoppedAt = Now();
    const double clock = ClockOrigin(*rec, play + 0.1, play + 0.6);
    Pcm played = Stop();

    Reference a("h264_aac.mp4"), b("other.mkv");
    ASSERT_GT(a.pcm.frames(), 0u);
    ASSERT_GT(b.pcm.frames(), 0u);
    const std::vector<const Reference*> refs = {&a, &b};
    const std::vector<Piece> pieces = Trace(played, refs);
    const std::string what = Describe(pieces, refs);
    const std::vector<Piece> sound = Sounds(pieces);
    ASSERT_EQ(sound.size(), 2u) << what;
    const Piece& first = sound[0];
    const Piece& second = sound[1];
    ASSERT_EQ(first.kind, Piece::Match) << what;
    ASSERT_EQ(second.kind, Piece::Match) << what;
    EXPECT_EQ(first.ref, 0) << what;
    EXPECT_EQ(second.ref, 1) << what;
    // Each from its start to about its end (the clock cuts the first).
    EXPECT_EQ(first.refAt, 0u) << what;
    EXPECT_NEAR(a.TimeAt(first.refAt + first.len), 1.0, 0.06) << what;
    EXPECT_LE(b.TimeAt(second.refAt), 1024.0 / kRate) << what;
    EXPECT_NEAR(b.TimeAt(second.refAt + second.len), 1.0, 0.06) << what;
    EXPECT_LT(static_cast<double>(second.at - first.at - first.len) / kRate, 0.1) << what;
    // The tones as heard at the device's rate.
    EXPECT_NEAR(Frequency(played, first.at, first.at + first.len), 440, 4.4);
    EXPECT_NEAR(Frequency(played, second.at, second.at + second.len), 880, 8.8);
    // The device ran at the first file's rate: the file holds as much as the time it played.
    EXPECT_NEAR(static_cast<double>(played.frames()) / kRate, stoppedAt - openedAt,
                0.05 * (stoppedAt - openedAt));
    // The first buffer anchored the clock.
    const double lead = ClockLead(first, a, clock);
    EXPECT_GE(lead, -kLeadError) << what;
    EXPECT_LE(lead, kMaxLead) << what;
}

struct SizeCase {
    const char* clip;
    int chunkBytes;   // what the clip's codec gives per chunk at 48 kHz
    int bufferBytes;  // how full a buffer goes to the device
};

class EngineSoundBuffers : public EngineSound, public ::testing::WithParamInterface<SizeCase> {};

// Pause, play, then the device runs dry (the worker is held while the device plays out what it
// has): the sound stops and goes on without a sample lost or repeated, what was played before
// the device ran dry is a whole number of full buffers, and the clock follows the sound each
// time it comes back.
TEST_P(EngineSoundBuffers, PausedAndDrainedDeviceGoesOnWhereItStopped) {
    const SizeCase c = GetParam();
    Append(c.clip, 0, 2.0);
    WaitForPlay();
    const double play = WallOf(*rec, "Play");
    rec->waitUntil([&] { return Now() > play + 0.25; }, 2);
    player->Pause();
    ASSERT_TRUE(rec->waitUntil([&] { return rec->count("Pause") > 0; }, 60));
    rec->waitUntil([&] { return Now() > play + 0.55; }, 2);
    const double hold = 1.55;  // longer than the ring plays
    rec->HoldNextPlay(hold);
    player->Play();
    ASSERT_TRUE(rec->waitUntil([&] { return rec->count("Play") > 1; }, 60));
    const double replay = WallOf(*rec, "Play", 1);
    const double released = replay + hold;
    rec->waitUntil([&] { return Now() > released + 0.4; }, 4);
    const double clock0 = ClockOrigin(*rec, play + 0.05, play + 0.25);
    const double clock1 = ClockOrigin(*rec, replay + 0.05, replay + 0.4);
    const double clock2 = ClockOrigin(*rec, released + 0.12, released + 0.35);
    Pcm played = Stop();

    Reference ref(c.clip);
    ASSERT_EQ(ref.chunkBytes, c.chunkBytes);
    for (size_t i = 0; i + 1 < ref.sizes.size(); ++i) {
        ASSERT_EQ(ref.sizes[i], c.chunkBytes) << i;
    }
    const std::vector<const Reference*> refs = {&ref};
    const std::vector<Piece> pieces = Trace(played, refs);
    const std::string what = Describe(pieces, refs);
    const std::vector<Piece> sound = Sounds(pieces);
    ASSERT_GE(sound.size(), 3u) << what;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(sound[i].kind, Piece::Match) << i << what;
    }
    const Piece& beforePause = sound[0];
    const Piece& beforeDrain = sound[1];
    const Piece& afterDrain = sound[2];
    EXPECT_EQ(beforePause.refAt, 0u) << what;
    EXPECT_TRUE(Near(beforeDrain.refAt, beforePause.len)) << what;
    EXPECT_TRUE(Near(afterDrain.refAt, beforeDrain.refAt + beforeDrain.len)) << what;
    const double pause =
        static_cast<double>(beforeDrain.at - beforePause.at - beforePause.len) / kRate;
    EXPECT_NEAR(pause, 0.3, 0.12) << what;

    // Everything the device had got when it ran dry: whole buffers, each as full as whole
    // chunks allow.
    const size_t sent = (beforeDrain.refAt + beforeDrain.len) * kFrameBytes;
    const size_t buffer = static_cast<size_t>(c.bufferBytes);
    EXPECT_GE(sent, 2 * buffer) << what;
    const size_t rest = sent % buffer;
    EXPECT_TRUE(rest <= 2 * kFrameBytes || rest >= buffer - 2 * kFrameBytes)
        << sent << " bytes sent, " << rest << " past whole buffers of " << c.bufferBytes << what;

    // The start and the drain re-anchor the clock on the sound; play restarts it.
    const double leads[] = {ClockLead(beforePause, ref, clock0),
                            ClockLead(beforeDrain, ref, clock1),
                            ClockLead(afterDrain, ref, clock2)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(leads[i], -kLeadError) << i << what;
        EXPECT_LE(leads[i], kMaxLead) << i << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, EngineSoundBuffers,
                         ::testing::Values(SizeCase{"h264_aac.mp4", 4096, 65536},
                                           SizeCase{"mpeg4.avi", 4608, 64512}),
                         [](const ::testing::TestParamInfo<SizeCase>& i) {
                             return std::to_string(i.param.chunkBytes);
                         });

// A seek while playing is heard from its target; a seek while paused stays silent until play,
// and play then goes on from that seek's target; the clock follows the sound after both.
TEST_F(EngineSound, SeeksAreHeardFromTheirTargets) {
    const double chunk = 1024.0 / kRate;
    Append("h264_aac.mp4", 0, 4.0);
    WaitForPlay();
    const double play = WallOf(*rec, "Play");
    rec->waitUntil([&] { return Now() > play + 0.4; }, 2);
    const double seek = Now();
    player->GoVideoTime(0, 2.5);
    rec->waitUntil([&] { return Now() > seek + 0.6; }, 2);
    player->Pause();
    ASSERT_TRUE(rec->waitUntil([&] { return rec->count("Pause") > 0; }, 60));
    rec->pump(0.1);
    player->GoVideoTime(0, 1.0);
    ASSERT_TRUE(rec->waitUntil([&] { return rec->count("SeekTimeUpdate") > 2; }, 60));
    rec->pump(0.4);
    const double replay = Now();
    player->Play();
    rec->waitUntil([&] { return Now() > replay + 0.5; }, 2);
    const double clock0 = ClockOrigin(*rec, play + 0.1, play + 0.4);
    const double clock1 = ClockOrigin(*rec, seek + 0.15, seek + 0.5);
    const double clock2 = ClockOrigin(*rec, replay + 0.15, replay + 0.5);
    Pcm played = Stop();

    Reference ref("h264_aac.mp4");
    const std::vector<const Reference*> refs = {&ref};
    const std::vector<Piece> pieces = Trace(played, refs);
    const std::string what = Describe(pieces, refs);
    // The first chunk after a seek may differ from the clip read straight through (the codec
    // starts afresh there); every other played sample is the clip's.
    std::vector<Piece> matches;
    for (const Piece& p : Settled(Sounds(pieces))) {
        if (p.kind == Piece::Match) {
            matches.push_back(p);
        } else {
            EXPECT_LE(p.len, 1024u) << what;
        }
    }
    ASSERT_EQ(matches.size(), 3u) << what;
    EXPECT_EQ(matches[0].refAt, 0u) << what;
    const double heard1 = ref.TimeAt(matches[1].refAt);
    const double heard2 = ref.TimeAt(matches[2].refAt);
    EXPECT_GE(heard1, 2.5 - 0.001) << what;
    EXPECT_LE(heard1, 2.5 + 2 * chunk) << what;
    EXPECT_GE(heard2, 1.0 - 0.001) << what;
    EXPECT_LE(heard2, 1.0 + 2 * chunk) << what;
    // Nothing was heard while paused, not even the sound the paused seek queued.
    const double silent =
        static_cast<double>(matches[2].at - matches[1].at - matches[1].len) / kRate;
    EXPECT_GE(silent, 0.45) << what;

    // The start and each reset re-anchor the clock on the sound (after the paused seek, not
    // before play: the clock did not jump by the pause).
    const double leads[] = {ClockLead(matches[0], ref, clock0), ClockLead(matches[1], ref, clock1),
                            ClockLead(matches[2], ref, clock2)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(leads[i], -kLeadError) << i << what;
        EXPECT_LE(leads[i], kMaxLead) << i << what;
    }
}

// Volume 0.5 halves every sample; mute writes zeros in place of the chunks it covers, so the
// sound after it is exactly where the clip is by then.
TEST_F(EngineSound, HalfVolumeAndMute) {
    player->SetVolume(0.5f);
    Append("h264_aac.mp4", 0, 4.0);
    WaitForPlay();
    const double play = WallOf(*rec, "Play");
    rec->waitUntil([&] { return Now() > play + 0.3; }, 2);
    player->SetMuted(true);
    rec->waitUntil([&] { return Now() > play + 1.2; }, 2);
    player->SetMuted(false);
    rec->waitUntil([&] { return Now() > play + 3.0; }, 4);
    Pcm played = Stop();

    Reference full("h264_aac.mp4");
    Reference half("h264_aac.mp4", 0.5f);
    const std::vector<const Reference*> refs = {&half};
    const std::vector<Piece> pieces = Trace(played, refs);
    const std::string what = Describe(pieces, refs);
    const std::vector<Piece> sound = Sounds(pieces);
    ASSERT_EQ(sound.size(), 2u) << what;
    ASSERT_EQ(sound[0].kind, Piece::Match) << what;
    ASSERT_EQ(sound[1].kind, Piece::Match) << what;
    EXPECT_EQ(sound[0].refAt, 0u) << what;
    const size_t muted = sound[1].at - sound[0].at - sound[0].len;
    EXPECT_TRUE(Near(sound[1].refAt, sound[0].len + muted)) << what;
    EXPECT_NEAR(static_cast<double>(muted) / kRate, 0.9, 0.4) << what;
    const double peak = Peak(played, sound[0].at, sound[0].at + sound[0].len);
    EXPECT_NEAR(peak / Peak(full.pcm, 0, full.pcm.frames()), 0.5, 0.01);
}

// Volume and mute are heard from the device's position when they are set, not after the second
// or so of sound the ring holds ahead: each change starts within 50 ms of sound after where the
// device stood at the call, and applies exactly from there.
TEST_F(EngineSound, VolumeAndMuteAreHeardAtOnce) {
    Append("h264_aac.mp4", 0, 4.0);
    WaitForPlay();
    const double play = WallOf(*rec, "Play");
    rec->waitUntil([&] { return Now() > play + 0.4; }, 2);

    // Each change, and what is heard from it on: 0 the clip at full volume, 1 at half, -1 silence.
    struct Step {
        std::function<void()> apply;
        int heard;
        size_t before = 0, after = 0;  // the device's position (frames) around the call
    } steps[] = {
        {[&] { player->SetVolume(0.5f); }, 1},
        {[&] { player->SetMuted(true); }, -1},
        {[&] { player->SetMuted(false); }, 1},
        {[&] { player->SetVolume(1.0f); }, 0},
    };
    for (Step& step : steps) {
        step.before = PlayerAudioProbe::BytesConsumed(*player) / kFrameBytes;
        step.apply();
        step.after = PlayerAudioProbe::BytesConsumed(*player) / kFrameBytes;
        const double at = Now();
        rec->waitUntil([&] { return Now() > at + 0.3; }, 2);
    }
    // Long enough that a change heard as late as the ring's length shows as late, not missing.
    const double last = Now();
    rec->waitUntil([&] { return Now() > last + 1.2; }, 3);
    Pcm played = Stop();

    Reference full("h264_aac.mp4");
    Reference half("h264_aac.mp4", 0.5f);
    const std::vector<const Reference*> refs = {&full, &half};
    const std::vector<Piece> pieces = Trace(played, refs);
    const std::string what = Describe(pieces, refs);
    // What is heard, stretch by stretch, as positions in the clip's sound (the device plays it
    // from its start, so the position of a stretch in the clip is the device's position then).
    struct Heard {
        int kind;
        size_t from;
    };
    std::vector<Heard> heard;
    size_t clipAt = 0;
    bool started = false;
    for (const Piece& p : pieces) {
        if (p.kind == Piece::Other) {
            ADD_FAILURE() << "sound that is neither volume's" << what;
            continue;
        }
        if (p.kind == Piece::Silence) {
            if (started) {
                heard.push_back({-1, clipAt});  // the mute: the clip goes on unheard
            }
            continue;
        }
        started = true;
        if (heard.empty() || heard.back().kind != p.ref) {
            heard.push_back({p.ref, p.refAt});
        }
        clipAt = p.refAt + p.len;
    }
    // Silence past the sound (the device closing) is no step.
    if (!heard.empty() && heard.back().kind == -1) {
        heard.pop_back();
    }
    ASSERT_EQ(heard.size(), 5u) << what;
    EXPECT_EQ(heard[0].kind, 0) << what;
    EXPECT_EQ(heard[0].from, 0u) << what;
    constexpr size_t kWithin = kRate / 20;  // 50 ms
    constexpr size_t kEdge = 8;             // a few samples near zero match either volume
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(testing::Message() << "change " << i);
        EXPECT_EQ(heard[i + 1].kind, steps[i].heard) << what;
        EXPECT_GE(heard[i + 1].from + kEdge, steps[i].before) << what;
        EXPECT_LE(heard[i + 1].from, steps[i].after + kWithin + kEdge) << what;
    }
}

// A programme with mid-GOP in points in two files and a file split in two halves: at every cut
// the next entry's sound follows the last sample of the previous one, with no silence between
// and nothing heard twice, and each entry is heard from its in point to its out point.
TEST_F(EngineSound, CutsFollowOnWithoutGapOrRepeat) {
    struct Entry {
        int ref;
        double start, end;
    };
    // Two files at the device's rate, so that their sound compares sample by sample.
    const Entry entries[] = {{0, 0.5, 1.5}, {1, 0.7, 1.4}, {0, 2.1, 2.9}, {0, 2.9, 3.7}};
    const char* clips[] = {"h264_aac.mp4", "h264_60fps.mp4"};
    for (const Entry& e : entries) {
        Append(clips[e.ref], e.start, e.end);
    }
    WaitForPlay();
    ASSERT_TRUE(rec->waitUntil([&] { return rec->count("AudioTime") > 0; }, 20)) << rec->tail();
    rec->pump(0.3);
    Pcm played = Stop();

    Reference a(clips[0]), b(clips[1]);
    const std::vector<const Reference*> refs = {&a, &b};
    const std::vector<Piece> pieces = Trace(played, refs);
    const std::string what = Describe(pieces, refs);
    const std::vector<Piece> sound = Sounds(pieces);
    ASSERT_FALSE(sound.empty()) << what;
    // One stretch of sound: no silence at any cut.
    size_t silences = 0;
    for (const Piece& p : pieces) {
        silences += p.kind == Piece::Silence && p.at > sound.front().at &&
                    p.at < sound.back().at + sound.back().len;
    }
    EXPECT_EQ(silences, 0u) << what;

    // Each entry's own sound, in order: where each clip's stretches begin and end. The first
    // chunk after a seek may differ from the clip read straight through, so an entry's sound is
    // found within a chunk of its in point; its end is exact.
    const double chunk = 1024.0 / kRate;
    std::vector<Piece> matches;
    for (const Piece& p : Settled(sound)) {
        if (p.kind == Piece::Match) {
            matches.push_back(p);
        } else {
            EXPECT_LE(p.len, 1024u) << what;
        }
    }
    // The split halves are heard as one stretch.
    ASSERT_EQ(matches.size(), 3u) << what;
    const Entry spans[] = {entries[0], entries[1], {0, entries[2].start, entries[3].end}};
    for (size_t i = 0; i < 3; ++i) {
        const Reference& r = *refs[static_cast<size_t>(spans[i].ref)];
        EXPECT_EQ(matches[i].ref, spans[i].ref) << i << what;
        EXPECT_GE(r.TimeAt(matches[i].refAt), spans[i].start - 0.001) << i << what;
        EXPECT_LE(r.TimeAt(matches[i].refAt), spans[i].start + 2 * chunk) << i << what;
        // Nothing of the entry's start is lost: the sound between the previous entry's last
        // sample and this clean stretch is the clip's from the in point on.
        if (i > 0) {
            const size_t between = matches[i].at - matches[i - 1].at - matches[i - 1].len;
            EXPECT_NEAR(static_cast<double>(between) / kRate,
                        r.TimeAt(matches[i].refAt) - spans[i].start, 2.0 / kRate)
                << i << what;
        }
        // Each cut's end is exact. The programme's end is its own matter (the rewind pauses
        // the device with the last of its sound still in the ring).
        if (i < 2) {
            EXPECT_NEAR(r.TimeAt(matches[i].refAt + matches[i].len), spans[i].end, 0.001)
                << i << what;
        }
    }
}
