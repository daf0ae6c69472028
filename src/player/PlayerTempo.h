#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;

// Time-stretches interleaved signed 16-bit stereo: the sound plays `tempo` times as fast with
// its pitch kept, through libavfilter's atempo (0.5 to 2). Chunks go in with the file time of
// their first sample; stretched sound comes out with the file time it stands for.
//
// Threads: one at a time (the engine's audio feed, on its worker).
class PlayerTempo {
public:
    PlayerTempo() = default;
    ~PlayerTempo();
    PlayerTempo(const PlayerTempo&) = delete;
    PlayerTempo& operator=(const PlayerTempo&) = delete;

    static constexpr double kMinTempo = 0.5;
    static constexpr double kMaxTempo = 2.0;

    // Forgets the sound held (after a seek): the next Push starts a new stretch.
    void Reset();
    // Stretches a chunk; the graph is made at the first chunk after a Reset or a tempo change.
    // False when the graph cannot be made or refuses the chunk (the chunk is then lost).
    bool Push(const uint8_t* data, int bytes, double seconds, double tempo, int sampleRate);
    // Stretched bytes ready to be taken.
    int Pending() const { return static_cast<int>(out.size() - outRead); }
    // Takes up to maxBytes (whole sample frames) of the stretched sound into dst; returns the
    // bytes taken and sets seconds to the file time of the first of them.
    int Pull(uint8_t* dst, int maxBytes, double* seconds);

private:
    bool MakeGraph(double tempo, int sampleRate);
    void FreeGraph();
    void Drain();  // moves what the graph has ready into `out`

    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    AVFrame* frame = nullptr;  // reused for input and output
    double graphTempo = 0;
    int graphRate = 0;
    int64_t samplesIn = 0;     // pts of the next input chunk, in samples
    double origin = 0;         // file time of the first sample pushed since the reset
    int64_t samplesTaken = 0;  // stretched samples handed out since the reset
    std::vector<uint8_t> out;  // stretched sound not yet taken, from outRead on
    size_t outRead = 0;
};
