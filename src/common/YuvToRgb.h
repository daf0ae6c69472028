#pragma once

#include <cstdint>

struct AVFrame;

// 8-bit planar YUV (4:2:0, 4:2:2, 4:4:4, with or without alpha) into 32-bit B, G, R, A pixels,
// computed as libswscale computes it with SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT at
// the same size: chroma interpolated to every pixel with its bicubic filter (chroma sited
// between the luma samples, edges repeated) in its fixed-point steps, then its integer matrix,
// so that the result is the same to the level. Where libswscale's 32-bit sums wrap (saturated
// chroma beside white or black, out of gamut) the result saturates instead.
namespace yuvrgb {

// The frame's pixels fit this path: a format above, even width and height (odd sizes put
// libswscale's chroma off the exact half-sample grid).
bool Takes(const AVFrame* frame);

// Converts with the given matrix (an SWS_CS_* / AVCOL_SPC_* value, as sws_getCoefficients takes
// it) and range. Bands of rows go to up to `threads` threads. False when Takes() is false.
bool ToBgra(const AVFrame* frame, int colorSpace, bool fullRange, uint8_t* bgra, int stride,
            int threads);

}  // namespace yuvrgb
