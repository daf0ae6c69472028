#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

class MediaSource;

// One clip of the programme: a stretch of one file (the decoders follow the playhead).
struct ClipEntry {
    MediaSource* source = nullptr;  // the entry holds one reference and one entry count
    double startTime = 0;
    double endTime = 0;
    // The entry's identity: given once when the entry is made (each half of a split has its
    // own) and kept through every edit that moves it. 0 names no entry.
    uint64_t id = 0;
    // The engine's opening ticket of the edit that added the entry (0: none): the worker enters
    // the entry once what that edit has to tell the host was told (see Player::EntryOpened).
    // Both halves of a split keep it.
    uint64_t ticket = 0;
};

// The timeline's lists, the playing position and their arithmetic, without threads or
// decoders. Every edit changes the lists (and the position where the playing entry moves) and
// says what the engine must do afterwards (requests, reports, reference counts), so the engine
// can apply that outside its timeline lock.
class Timeline {
public:
    // Where the programme stands: the current entry, the time in its file, and the programme
    // time that goes with them. Taken as one value, so the three always belong together.
    struct Position {
        int index = -1;
        double fileTime = 0;
        double programmeTime = 0;
    };

    struct Actions {
        bool done = true;  // false: the index named no entry and nothing changed
        bool play = false;
        bool pause = false;
        bool seek = false;  // GoVideoTime(seekIndex, seekTime)
        int seekIndex = 0;
        double seekTime = 0;
        bool audioTimeZero = false;      // report OnAudioTime(0.0)
        MediaSource* addRef = nullptr;   // a further entry the edit made of a source
        MediaSource* release = nullptr;  // an entry of a source the edit removed
    };

    // The lists and the position, read-only: they change only through the functions below.
    const std::vector<ClipEntry>& Entries() const { return entries; }
    const std::vector<double>& ClipStarts() const { return clipStarts; }
    double TotalDuration() const { return totalDuration; }
    int CurrentIndex() const { return currentIndex; }
    double CurrentFileTime() const { return currentFileTime; }
    double ProgrammeTime() const { return programmeTime; }

    int Count() const { return static_cast<int>(entries.size()); }
    bool Names(int index) const { return index >= 0 && index < Count(); }
    // An entry of no length (`index` must name one): it plays nothing, and the programme
    // passes over it.
    bool Empty(int index) const { return !(entries[index].endTime > entries[index].startTime); }
    // The nearest entry after (before) `index` that has a length, or -1.
    int NextPlayable(int index) const;
    int PreviousPlayable(int index) const;
    // The index of the entry with identity `id`, or -1.
    int IndexOf(uint64_t id) const;
    // The programme time of a file time in entry `index` (which must name an entry).
    double ProgrammeTimeOf(int index, double fileTime) const {
        return clipStarts[index] + fileTime - entries[index].startTime;
    }
    // Finds the entry holding a programme time and the file time there; false when empty.
    bool Lookup(double programmeTime, int* index, double* fileTime) const;

    // The position as the host reads it: a seek's target beyond either end of the programme
    // (where the seek ends the programme or starts it) reads as that end.
    Position CurrentPosition() const {
        return {currentIndex, currentFileTime,
                std::min(std::max(programmeTime, 0.0), std::max(totalDuration, 0.0))};
    }
    // The current entry plays at `fileTime`; the programme time follows when the current index
    // names an entry.
    void MoveTo(double fileTime);
    // A seek to entry `index` (which must name an entry) was queued: the host reads its file
    // and programme time at once, while currentIndex follows when the worker performs it.
    void SeekTo(int index, double fileTime);
    // The worker performs a seek to entry `index` at `fileTime`: it becomes the current entry.
    // The position keeps the time of a later request to the same entry, or of one to another
    // entry, that waits still; otherwise it moves to `fileTime`.
    void Enter(int index, double fileTime);
    // Entry `index` becomes the current one, playing at `fileTime`, with no seek waiting (a
    // cut made without a seek).
    void PlayAt(int index, double fileTime) {
        currentIndex = index;
        MoveTo(fileTime);
    }
    // The programme time is taken again from the file time and its entry (after the lists
    // changed under them).
    void FollowCurrent();
    // After an edit: a waiting seek's index follows its entry (and its programme time the
    // entry's new place).
    void FollowSeek();
    // The programme has ended or lost its playing entry and starts again at 0.
    void RewindProgrammeTime() { programmeTime = 0; }

    // Edits. They keep currentIndex on the playing entry and its programme time with it.
    // A new entry's times are taken as file times: a start below 0 is 0, and an end before the
    // start is the start (an empty entry).
    Actions Append(MediaSource* source, double startTime, double endTime, uint64_t ticket = 0);
    // Valid for 0 <= index <= count (index == count appends).
    Actions Insert(int index, MediaSource* source, double startTime, double endTime,
                   uint64_t ticket = 0);
    Actions Remove(int index);
    // Moves one entry into the gap before `newIndex` (count: to the end); it does not exchange
    // two entries, whatever its name says.
    Actions Swap(int oldIndex, int newIndex);
    Actions Split(int index, double time);
    Actions Merge(int index);

    // Empties the lists (the engine's shutdown) and hands back the entries, whose source
    // references the caller now holds.
    std::vector<ClipEntry> TakeEntries();

private:
    std::vector<ClipEntry> entries;
    std::vector<double> clipStarts;
    double totalDuration = 0;
    // The position. currentIndex is the entry whose decoder plays; it changes when the worker
    // performs a seek to another entry and when an edit moves the playing entry. The two times
    // change only through the functions below, so programmeTime always comes from the one
    // formula in ProgrammeTimeOf.
    int currentIndex = -1;
    double currentFileTime = 0;
    double programmeTime = 0;
    // A queued seek's entry (-1: none), from its request until the worker enters it or a frame
    // of the current entry moves the position: currentFileTime is then a time in that entry's
    // file, and the programme time is taken from it, never from currentIndex.
    int seekIndex = -1;
    uint64_t seekEntry = 0;  // that entry's identity: edits move seekIndex with the entry
    uint64_t nextId = 1;     // the identity the next entry made gets

    // The starts and the duration, summed again over the entries after an edit: running
    // totals would keep the rounding of every edit (a duration below 0 once all is removed).
    void Resum();
};
