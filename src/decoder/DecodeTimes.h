#pragma once

#include <limits>

// Times shared by the video decoder's files.
namespace {

// No lower bound: the next frame, whatever its time.
constexpr double kAnyTime = -std::numeric_limits<double>::infinity();

// Times closer than this are the same time (container time stamps are whole microseconds or
// coarser).
constexpr double kSameTime = 1e-6;

// How much earlier than the target each further seek aims when the one before landed after
// it; after the last, the seek goes to the start of the file.
constexpr double kEarlierBy[] = {0.0, 1.0, 4.0, 16.0};

}  // namespace
