#pragma once

#include <cstdint>

// Where a frame stands in the programme, made when the frame is taken for showing and carried
// with it: the entry (its index then, and its identity, which edits keep), the time in the
// entry's file, the programme time that goes with them, and the request serial it was made
// under (a frame of an older serial belongs to a superseded request).
struct FramePosition {
    int index = -1;
    uint64_t entry = 0;  // the entry's identity (ClipEntry::id); 0: none
    double fileTime = 0;
    double programmeTime = 0;
    uint64_t serial = 0;
};
