/*
 * Maps decoder errors to fixed texts and, after a failed open, finds the error that fits by asking
 * the file system in turn whether the path exists, is a regular file and is readable.
 */
#include "decoder/DecoderError.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const char* DecoderErrorText(DecoderError error) {
    switch (error) {
        case DecoderError::None:
            return "";
        case DecoderError::NotFound:
            return "file not found";
        case DecoderError::NotRegularFile:
            return "not a regular file";
        case DecoderError::Unreadable:
            return "cannot read file";
        case DecoderError::UnsupportedFormat:
            return "unsupported format";
        case DecoderError::NoVideoStream:
            return "no video stream";
        case DecoderError::CannotDecodeVideo:
            return "cannot decode video";
    }
    return "";
}

DecoderError OpenFailureOf(const char* path) {
    if (!path) {
        return DecoderError::NotFound;
    }
    if (std::strncmp(path, "file:", 5) == 0) {
        path += 5;
    }
    struct stat info;
    if (stat(path, &info) != 0) {
        // EACCES means a directory on the way may not be searched; every other stat failure counts
        // as not found.
        return errno == EACCES ? DecoderError::Unreadable : DecoderError::NotFound;
    }
    if (!S_ISREG(info.st_mode)) {
        return DecoderError::NotRegularFile;
    }
    if (access(path, R_OK) != 0) {
        return DecoderError::Unreadable;
    }
    // The file passed every check, so its content is what the demuxer refused.
    return DecoderError::UnsupportedFormat;
}
