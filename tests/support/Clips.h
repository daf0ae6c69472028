#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Paths of the test clips made by tests/clips/make_clips.sh.
inline std::string ClipPath(const std::string& name) {
    const char* dir = std::getenv("VELA_TEST_CLIPS");
    return std::string(dir ? dir : "clips") + "/" + name;
}

// Presentation times of a clip's frames as ffprobe listed them (<clip>.frames).
inline std::vector<double> ClipFrameTimes(const std::string& name) {
    std::vector<double> times;
    std::ifstream in(ClipPath(name) + ".frames");
    double t;
    while (in >> t) {
        times.push_back(t);
    }
    return times;
}
