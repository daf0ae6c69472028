#pragma once

#include <cstdint>

struct AVFrame;

// High dynamic range pictures (PQ, SMPTE ST 2084, and HLG, ARIB STD-B67) brought to SDR BT.709
// for display, as FFmpeg's own chain does it (zscale to linear light at 100 cd/m² a unit, BT.2020
// primaries to BT.709, the `tonemap` filter's Hable curve without desaturation, then the BT.1886
// gamma, 1/2.4): linear light over 100 cd/m² (HLG for a 1,000 cd/m² display, its system gamma
// on each component), the curve's peak the stream's content light level
// or mastering display's peak when it carries them (else 10,000 cd/m² for PQ, 1,000 for HLG).
namespace tonemap {

enum class Transfer { Sdr, Pq, Hlg };

// The transfer of an AVColorTransferCharacteristic.
Transfer TransferOf(int colorTrc);
// "pq", "hlg" or "sdr".
const char* TransferName(Transfer transfer);

// The constants a conversion takes, for the CPU path below and the GPU path's shader.
struct Params {
    Transfer transfer = Transfer::Sdr;
    float peak = 1.0f;   // the signal's peak, in units of 100 cd/m²
    bool bt2020 = true;  // BT.2020 primaries, converted to BT.709
};
// For a frame labelled with its transfer, primaries and side data.
Params ParamsOf(const AVFrame* frame);

// Hable's curve as FFmpeg's `tonemap` filter draws it, unscaled.
float Hable(float x);

// A 10-bit 4:2:0 frame (YUV420P10) with PQ or HLG samples into 8-bit R, G, B, A pixels
// (alpha 255), in the byte order B, G, R, A (`bgra`) or R, G, B, A. Its matrix and range are
// the frame's (BT.2020 when it says none). False for any other frame.
bool ToSdr(const AVFrame* frame, uint8_t* pixels, int stride, bool bgra);

}  // namespace tonemap
