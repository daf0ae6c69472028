#pragma once

// Why a clip decoder gives no pictures.
enum class DecoderError {
    None,
    NotFound,           // no file at the path (or a directory on the way is missing)
    NotRegularFile,     // a directory, FIFO, device or socket
    Unreadable,         // the file exists but may not be read
    UnsupportedFormat,  // no demuxer reads it (empty, truncated before its header, not media)
    NoVideoStream,      // it opens, but holds no video stream
    CannotDecodeVideo,  // its video stream cannot be decoded (no decoder, or no frame came)
};

// A short, stable English text for the host ("file not found", ...); empty for None.
const char* DecoderErrorText(DecoderError error);

// Why the demuxer could not open `path` (a "file:" prefix is the same path): looked up after
// the failure, on the path as the file system sees it now.
DecoderError OpenFailureOf(const char* path);
