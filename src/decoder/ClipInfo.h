#pragma once

#include <cstdint>
#include <string>

struct AVFormatContext;

// What a media file says about its streams, read once when the decoder opens it (from the
// demuxer's stream and codec parameters, without decoding) and read-only afterwards, so any
// thread may read it. Zero (empty) where the file does not say or the side does not decode.
struct ClipInfo {
    std::string file;   // the path as opened
    std::string codec;  // the video codec's name (FFmpeg's: "h264", "mpeg4", ...)
    // Frames per second: the stream's average rate, else its base rate; and its inverse.
    double frameRate = 0;
    double frameDuration = 0;
    // The picture as stored (the codec parameters' width and height).
    int codedWidth = 0;
    int codedHeight = 0;
    // Width of a pixel over its height (1 when the file does not say).
    double sampleAspect = 1;
    // Degrees the picture is turned clockwise for display, from the stream's display matrix:
    // 0, 90, 180 or 270 (the nearest quarter turn), after flipping it left to right where
    // `mirror` is set (a matrix that mirrors).
    int rotation = 0;
    bool mirror = false;
    // The picture as shown: the coded width scaled by the sample aspect, then width and
    // height exchanged for a quarter turn.
    int displayWidth = 0;
    int displayHeight = 0;
    // The video's transfer ("sdr", "pq" for SMPTE ST 2084, "hlg" for ARIB STD-B67), and whether
    // it is interlaced with its field order ("progressive", "tff", "bff"; "" unknown).
    std::string transfer = "sdr";
    bool interlaced = false;
    std::string fieldOrder;
    // The decoded audio stream's own rate and channel count.
    int audioSampleRate = 0;
    int audioChannels = 0;
    // The video's first frame time, in file seconds (the stream's start time, as frame times
    // are read), and the seconds from it to the end of the last frame (the stream's duration,
    // else the file's end). A whole-file clip runs from fileStart to fileStart + fileDuration.
    double fileStart = 0;
    double fileDuration = 0;
};

// How a display matrix shows the picture: flipped left to right first (`mirror`), then turned
// clockwise by `rotation` degrees (0, 90, 180, 270: the nearest quarter turn). Upright for a
// null or degenerate matrix.
struct Orientation {
    int rotation = 0;
    bool mirror = false;
};
Orientation OrientationOf(const int32_t* matrix);

// Fills everything but `file` from the demuxer's streams `videoStream` and `audioStream`
// (negative: none); `shift` is added to every time of the file (see PacketReader::TimeShift).
ClipInfo ReadClipInfo(AVFormatContext* demuxer, int videoStream, int audioStream, double shift = 0);
