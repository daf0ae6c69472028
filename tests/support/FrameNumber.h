#pragma once

#include <cstdint>

// Reads the frame number that a test clip draws into its pictures: 16 vertical bars of equal
// width, bar k (from the left) bright when bit k of the number is set. Each bar is sampled at
// its middle and a quarter-bar either side, so scaled pictures and blurred bar edges read the
// same. Returns -1 when a sample is neither clearly bright nor clearly dark, or the samples of
// one bar disagree.
namespace frame_number_detail {

// 1 bright, 0 dark, -1 ambiguous.
inline int Level(int value) {
    if (value >= 170) {
        return 1;
    }
    if (value <= 85) {
        return 0;
    }
    return -1;
}

template <typename Sample>
int Read(int width, Sample sample) {
    if (width < 32) {
        return -1;
    }
    int number = 0;
    for (int bar = 0; bar < 16; ++bar) {
        const int left = bar * width / 16;
        const int right = (bar + 1) * width / 16;
        const int mid = (left + right) / 2;
        const int quarter = (right - left) / 4;
        int bit = -1;
        for (int x : {mid - quarter, mid, mid + quarter}) {
            const int level = Level(sample(x));
            if (level < 0 || (bit >= 0 && level != bit)) {
                return -1;
            }
            bit = level;
        }
        number |= bit << bar;
    }
    return number;
}

}  // namespace frame_number_detail

// One row of an 8-bit luma plane (bars 235 and 16).
inline int FrameNumberFromLuma(const uint8_t* row, int width) {
    return frame_number_detail::Read(width, [row](int x) { return static_cast<int>(row[x]); });
}

// One row of packed RGBA (bytes R, G, B, A); grey bars, so the mean of R, G and B is read.
inline int FrameNumberFromRgba(const uint8_t* row, int width) {
    return frame_number_detail::Read(width, [row](int x) {
        const uint8_t* p = row + 4 * x;
        return (p[0] + p[1] + p[2]) / 3;
    });
}
