#include "player/Timeline.h"

#include <algorithm>

namespace {
double Length(const ClipEntry& e) {
    return e.endTime - e.startTime;
}

ClipEntry MakeEntry(MediaSource* source, double startTime, double endTime, uint64_t* nextId,
                    uint64_t ticket) {
    const double start = std::max(startTime, 0.0);
    return {source, start, std::max(endTime, start), (*nextId)++, ticket};
}
}  // namespace

void Timeline::Resum() {
    clipStarts.resize(entries.size());
    double start = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        clipStarts[i] = start;
        start += Length(entries[i]);
    }
    totalDuration = start;
}

int Timeline::NextPlayable(int index) const {
    for (int i = std::max(index + 1, 0); i < Count(); ++i) {
        if (!Empty(i)) {
            return i;
        }
    }
    return -1;
}

int Timeline::PreviousPlayable(int index) const {
    for (int i = std::min(index, Count()) - 1; i >= 0; --i) {
        if (!Empty(i)) {
            return i;
        }
    }
    return -1;
}

int Timeline::IndexOf(uint64_t id) const {
    if (id == 0) {
        return -1;
    }
    for (int i = 0; i < Count(); ++i) {
        if (entries[i].id == id) {
            return i;
        }
    }
    return -1;
}

bool Timeline::Lookup(double t, int* index, double* fileTime) const {
    if (entries.empty()) {
        return false;
    }
    int i = 1;
    while (i < Count() && clipStarts[i] <= t) {
        ++i;
    }
    // Only the last entry can be empty here (an empty entry starts where the next does): a
    // time at or past the end then lies past the end of the last entry that plays.
    int found = i - 1;
    if (Empty(found) && PreviousPlayable(found) >= 0) {
        found = PreviousPlayable(found);
    }
    *index = found;
    *fileTime = t - clipStarts[found] + entries[found].startTime;
    return true;
}

std::vector<ClipEntry> Timeline::TakeEntries() {
    std::vector<ClipEntry> taken;
    taken.swap(entries);
    Resum();
    return taken;
}

void Timeline::MoveTo(double fileTime) {
    currentFileTime = fileTime;
    seekIndex = -1;
    if (Names(currentIndex)) {
        programmeTime = ProgrammeTimeOf(currentIndex, fileTime);
    }
}

void Timeline::SeekTo(int index, double fileTime) {
    currentFileTime = fileTime;
    seekIndex = index;
    seekEntry = entries[index].id;
    programmeTime = ProgrammeTimeOf(index, fileTime);
}

void Timeline::Enter(int index, double fileTime) {
    currentIndex = index;
    if (seekIndex >= 0 && seekEntry == entries[index].id) {
        seekIndex = -1;  // the file time is this entry's: this request's or a later one's
    } else if (seekIndex < 0) {
        MoveTo(fileTime);  // a frame of the entry left behind moved the position meanwhile
    }
}

void Timeline::FollowSeek() {
    if (seekIndex < 0) {
        return;
    }
    const int index = IndexOf(seekEntry);
    if (index < 0) {
        return;  // the entry went: the seek has nothing to go to, the removal seeks anew
    }
    if (index != seekIndex) {
        seekIndex = index;
        programmeTime = ProgrammeTimeOf(index, currentFileTime);
    }
}

void Timeline::FollowCurrent() {
    FollowSeek();
    // An edit may have shortened the lists under a waiting seek: its programme time stays.
    const int index = seekIndex >= 0 ? seekIndex : currentIndex;
    if (Names(index)) {
        programmeTime = ProgrammeTimeOf(index, currentFileTime);
    }
}

Timeline::Actions Timeline::Append(MediaSource* source, double startTime, double endTime,
                                   uint64_t ticket) {
    Actions a;
    entries.push_back(MakeEntry(source, startTime, endTime, &nextId, ticket));
    Resum();
    if (clipStarts.size() == 1) {
        a.play = true;
        a.seek = true;
        a.seekIndex = 0;
        a.seekTime = entries[0].startTime;
    }
    return a;
}

Timeline::Actions Timeline::Insert(int index, MediaSource* source, double startTime, double endTime,
                                   uint64_t ticket) {
    if (index < 0 || index > Count()) {
        Actions none;
        none.done = false;
        return none;
    }
    const bool wasEmpty = entries.empty();
    entries.insert(entries.begin() + index, MakeEntry(source, startTime, endTime, &nextId, ticket));
    Resum();
    Actions a;
    if (wasEmpty) {
        a.play = true;
        a.seek = true;
        a.seekIndex = 0;
        a.seekTime = entries[0].startTime;
    } else if (index <= currentIndex) {
        ++currentIndex;
        FollowCurrent();
    }
    FollowSeek();
    return a;
}

Timeline::Actions Timeline::Remove(int index) {
    Actions a;
    if (!Names(index)) {
        a.done = false;
        return a;
    }
    a.release = entries[index].source;
    entries.erase(entries.begin() + index);
    Resum();
    if (entries.empty()) {
        // Nothing is left to play, also when the first seek has not been made yet: the
        // programme stands at its start.
        currentIndex = 0;
        currentFileTime = 0;
        RewindProgrammeTime();
        a.pause = true;
    } else if (index == currentIndex) {
        a.pause = true;
        a.seek = true;
        a.seekIndex = 0;
        a.seekTime = entries[0].startTime;
        a.audioTimeZero = true;
        RewindProgrammeTime();
    } else if (index < currentIndex) {
        --currentIndex;
        FollowCurrent();
    }
    FollowSeek();
    return a;
}

Timeline::Actions Timeline::Swap(int oldIndex, int newIndex) {
    Actions a;
    if (!Names(oldIndex) || newIndex < 0 || newIndex > Count()) {
        a.done = false;
        return a;
    }
    const ClipEntry moved = entries[oldIndex];
    entries.erase(entries.begin() + oldIndex);
    const int target = newIndex > oldIndex ? newIndex - 1 : newIndex;
    entries.insert(entries.begin() + target, moved);
    Resum();

    bool moves = true;
    if (currentIndex == oldIndex) {
        currentIndex = target;
    } else if (oldIndex < currentIndex && currentIndex < newIndex) {
        --currentIndex;
    } else if (newIndex <= currentIndex && currentIndex < oldIndex) {
        ++currentIndex;
    } else {
        moves = false;
    }
    if (moves) {
        FollowCurrent();
    }
    FollowSeek();
    return a;
}

Timeline::Actions Timeline::Split(int index, double time) {
    Actions a;
    if (!Names(index)) {
        a.done = false;
        return a;
    }
    // A cut outside the entry (or on its ends) would make an empty or reversed half.
    if (!(time > entries[index].startTime && time < entries[index].endTime)) {
        return a;
    }
    MediaSource* source = entries[index].source;
    a.addRef = source;
    entries.insert(entries.begin() + index + 1,
                   {source, time, entries[index].endTime, nextId++, entries[index].ticket});
    entries[index].endTime = time;
    Resum();
    if (index == currentIndex) {
        a.seek = true;
        a.seekIndex = index + 1;
        a.seekTime = time;
    } else if (index < currentIndex) {
        ++currentIndex;
    }
    FollowSeek();
    return a;
}

Timeline::Actions Timeline::Merge(int index) {
    Actions a;
    if (index < 0 || index >= Count() - 1) {
        a.done = false;
        return a;
    }
    if (entries[index].source != entries[index + 1].source) {
        return a;
    }
    // The merged entry runs from the first's start to the second's end; one that would end
    // before it starts is no stretch of the file, so nothing changes.
    if (!(entries[index + 1].endTime > entries[index].startTime)) {
        return a;
    }
    entries[index].endTime = entries[index + 1].endTime;
    a.release = entries[index + 1].source;
    entries.erase(entries.begin() + index + 1);
    // Halves of a split keep their length; other neighbours of one file change it, and the
    // entries after them move with it.
    Resum();
    if (currentIndex == index || currentIndex == index + 1) {
        // The playing half is now part of entry `index`; the index follows at once so that it
        // never names a removed entry while the seek waits for the worker.
        currentIndex = index;
        a.seek = true;
        a.seekIndex = index;
        a.seekTime = currentFileTime;
    } else if (currentIndex > index + 1) {
        --currentIndex;
        FollowCurrent();
    }
    FollowSeek();
    return a;
}
