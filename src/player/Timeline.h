#pragma once

#include <vector>

class ClipDecoder;

// One clip of the programme: a stretch of one file, sharing that file's decoder.
struct ClipEntry {
    ClipDecoder* decoder = nullptr;  // the entry holds one reference
    double startTime = 0;
    double endTime = 0;
};

// The timeline's lists and their arithmetic, without threads or decoders: every edit changes
// the lists and says what the engine must do afterwards (requests, reports, reference counts),
// so the engine can apply that outside its timeline lock.
class Timeline {
public:
    struct Actions {
        bool done = true;  // false: the index named no entry and nothing changed
        bool play = false;
        bool pause = false;
        bool seek = false;  // GoVideoTime(seekIndex, seekTime)
        int seekIndex = 0;
        double seekTime = 0;
        bool audioTimeZero = false;  // report OnAudioTime(0.0)
        bool setProgramme = false;   // programmeTime = programme (after the seek, if any)
        double programme = 0;
        ClipDecoder* addRef = nullptr;   // a further reference the edit took
        ClipDecoder* release = nullptr;  // a reference the edit gave up
    };

    std::vector<ClipEntry> entries;
    std::vector<double> clipStarts;
    double totalDuration = 0;
    int currentIndex = -1;

    int count() const { return static_cast<int>(entries.size()); }
    bool names(int index) const { return index >= 0 && index < count(); }
    double programmeTimeOf(int index, double fileTime) const {
        return clipStarts[index] + fileTime - entries[index].startTime;
    }
    // Finds the entry holding a programme time and the file time there; false when empty.
    bool lookup(double programmeTime, int* index, double* fileTime) const;

    // Edits. `fileTime` is the engine's current position in the current entry's file,
    // used where the playing entry moves and the programme time must follow.
    Actions append(ClipDecoder* decoder, double startTime, double endTime);
    // Valid for 0 <= index <= count (index == count appends).
    Actions insert(int index, ClipDecoder* decoder, double startTime, double endTime,
                   double fileTime);
    Actions remove(int index, double fileTime);
    Actions swap(int oldIndex, int newIndex, double fileTime);
    Actions split(int index, double time);
    Actions merge(int index, double fileTime);

private:
    Actions followCurrent(double fileTime) const;
};
