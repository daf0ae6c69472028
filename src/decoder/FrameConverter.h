#pragma once

#include <cstdint>
#include <vector>

#include "common/VelaAVFrameWrap.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVFrame;
struct SwsContext;

// Turns decoded pictures into what the frame path takes: 8-bit planar YUV 4:2:0 (the effect
// stage) or packed RGBA (the preview window), upright, at the output size. A picture whose
// shape differs from the output's is fitted inside it, centred, with its shape kept and black
// around it.
//
// Formats: 8-bit 4:2:0 (YUV420P); YUVA420P for pictures with alpha (kept, straight); 10-bit
// 4:2:0 (YUV420P10) for PQ and HLG pictures, with their transfer, primaries and light-level side
// data, for the frame path's tone mapping.
//
// Colour: YUV output keeps the picture's own matrix and range and says so in the frame's
// colorspace and color_range (the effect stage converts to RGB with them); a picture that names
// no matrix is BT.709 from 1280 x 720 up and BT.601 below (as players and editors take
// untagged video). RGBA output is converted with them here (PQ and HLG tone-mapped). Pictures of
// any pixel format, bit depth and chroma layout are taken, planar RGB included.
//
// Not thread-safe: the owner serialises its calls (the video decoder's codec lock).
class FrameConverter {
public:
    struct Layout {
        int outputWidth = 0;
        int outputHeight = 0;
        bool rgba = false;
        int rotation = 0;     // degrees clockwise that turn a picture upright: 0, 90, 180, 270
        bool mirror = false;  // flipped left to right before it is turned
        // The picture's shape as shown (upright, square pixels), which fitting keeps.
        int displayWidth = 0;
        int displayHeight = 0;
    };

    FrameConverter() = default;
    ~FrameConverter() { Close(); }
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // Sets the output and prepares the scaler for pictures of the given decoded size and pixel
    // format (pictures of another size or format get a scaler of their own when they come).
    void Configure(const Layout& layout, int width, int height, int format);
    void Close();

    // A picture that needs no conversion (8-bit 4:2:0 at the output size, upright, no fitting,
    // YUV wanted) is handed on as it is, labelled with its colour; anything else is converted
    // into a new frame. Empty when the picture cannot be converted.
    VelaAVFrameWrap Convert(const VelaAVFrameWrap& decoded, AVFrame* picture);

    // Whether pictures of the configured kind are converted (a scaler was made for them).
    bool Converts() const { return scaler != nullptr; }

    // The stream's light levels (its content light level and mastering display, from the
    // container), given to PQ and HLG pictures that carry none of their own. Null: none.
    void SetStreamLight(const uint8_t* contentLight, const uint8_t* masteringDisplay);

    // Where a picture of shape displayWidth x displayHeight lands inside the output: centred,
    // shape kept, on even coordinates (so 4:2:0 chroma lines up). Public for the tests.
    struct Rect {
        int x, y, width, height;
    };
    static Rect FitInside(int outputWidth, int outputHeight, int displayWidth, int displayHeight);

private:
    // Adds the stream's light levels to a PQ or HLG picture that has none.
    void AddStreamLight(AVFrame* picture) const;
    // The format pictures like this one leave in.
    int TargetFormat(const AVFrame* picture) const;
    bool PassesThrough(const AVFrame* picture) const;
    bool PrepareScaler(const AVFrame* picture, int width, int height);
    // A frame of the given size and format, reused between pictures.
    static AVFrame* Reuse(AVFrame*& frame, int width, int height, int format);
    // Flips (layout.mirror) and turns `scaled` into its rectangle of `target`.
    void Place(const AVFrame* scaled, AVFrame* target);

    Layout layout;
    Rect fit{0, 0, 0, 0};
    SwsContext* scaler = nullptr;
    // What the scaler was made for.
    int scalerWidth = 0, scalerHeight = 0, scalerFormat = -1;
    int scalerColorSpace = -1, scalerFullRange = -1, scalerTarget = -1;
    int scalerTargetWidth = 0, scalerTargetHeight = 0;
    AVFrame* scratch = nullptr;   // scaled, before turning or placing into the output
    AVFrame* mirrored = nullptr;  // scaled and flipped
    AVFrame* deep = nullptr;      // PQ or HLG scaled, before tone mapping for RGBA
    std::vector<uint8_t> contentLight, masteringDisplay;  // the stream's, or empty
};
