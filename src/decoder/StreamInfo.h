#pragma once

#include <string>

// What a clip decoder learned about its file when it opened: the streams it decodes and how
// their pictures are shown. Filled by Open, read-only afterwards.
struct StreamInfo {
    // Video; videoStream is -1 when no video stream decodes (the other video fields are then
    // unset).
    int videoStream = -1;
    int videoCodec = 0;  // the library's AVCodecID
    std::string videoCodecName;
    int codedWidth = 0;  // the decoder's picture size
    int codedHeight = 0;
    // The picture as shown: turned upright and stretched to square pixels. Frames reach the
    // frame path at this size unless the programme's size differs (then fitted inside it).
    int displayWidth = 0;
    int displayHeight = 0;
    int rotation = 0;     // degrees clockwise that turn a decoded picture upright: 0, 90, 180, 270
    bool mirror = false;  // flipped left to right before it is turned
    int sampleAspectNum = 1;  // shape of one stored pixel (width : height)
    int sampleAspectDen = 1;
    double frameRate = 0;     // frames per second; 0 when the file does not say
    std::string pixelFormat;  // the decoder's own, libavutil's name
    int bitDepth = 0;         // bits of a luma sample
    int colorSpace = 2;       // AVColorSpace of the stream (2: unspecified)
    bool fullRange = false;   // full-range (JPEG) samples
    double startTime = 0;     // seconds of file time of the stream's first picture
    double duration = 0;      // seconds; 0 when unknown

    // Sound; audioStream is -1 when no audio stream decodes.
    int audioStream = -1;
    int audioCodec = 0;
    std::string audioCodecName;
    int sampleRate = 0;
    int channels = 0;
    std::string channelLayout;  // libavutil's description, such as "5.1(side)"
    std::string sampleFormat;   // libavutil's name, such as "fltp"
};
