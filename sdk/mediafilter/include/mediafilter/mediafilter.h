#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#define MEDIAFILTER_API __attribute__((visibility("default")))

// The filter library: a chain of GLSL effects applied to a GL texture, each over a range of
// the programme's time. Every call but mediafilter_setLogCallBack needs a current GL context
// (the one the textures live in).

// Log levels of the lines the library reports.
enum MediaFilterLogLevel {
    MEDIAFILTER_LOG_ERROR = 0,
    MEDIAFILTER_LOG_WARNING = 1,
    MEDIAFILTER_LOG_INFO = 2,
    MEDIAFILTER_LOG_DEBUG = 3,
};

using MediaFilterLogCallback = void (*)(int level, const std::string& message);

// Where the library's log lines go (null: nowhere). The callback may be called on any thread
// that calls into the library, one line at a time.
MEDIAFILTER_API void mediafilter_setLogCallBack(MediaFilterLogCallback callback);

// Prepares the library for the current GL context: checks what the chain needs (GLSL 1.20,
// framebuffer objects) and builds its pass-through program with the SDK core. Returns non-zero
// on success. Setting MEDIAFILTER_FAIL_INIT=1 in the environment makes it fail, for trying a
// host on a machine where it would.
MEDIAFILTER_API int mediafilter_init();

// One frame handed to VTImageHandler::processTexture: 32 bytes, 8-byte aligned.
struct TextureFrame {
    uint32_t textureId;  // GL texture name: in, the frame as RGBA; out, the image to show
    int32_t width;       // pixels, in and out
    int32_t height;      // pixels, in and out
    uint32_t reserved0;
    double timestamp;  // the frame's programme time, milliseconds
    int32_t flags;     // -1 from the caller; not used by the library
    uint32_t reserved1;
};
static_assert(sizeof(TextureFrame) == 32, "TextureFrame is 32 bytes");
static_assert(alignof(TextureFrame) == 8, "TextureFrame is 8-byte aligned");
static_assert(offsetof(TextureFrame, textureId) == 0, "textureId at 0");
static_assert(offsetof(TextureFrame, width) == 4, "width at 4");
static_assert(offsetof(TextureFrame, height) == 8, "height at 8");
static_assert(offsetof(TextureFrame, timestamp) == 16, "timestamp at 16");
static_assert(offsetof(TextureFrame, flags) == 24, "flags at 24");

// A chain of effects. Each filter is described by a JSON object:
//   {"beginTime":ms,"effectPath":"folder","endTime":ms,"pfParam":{...},"type":1}
// effectPath names an effect package (see the README: a folder with effect.frag and an
// optional params.json of defaults); members of pfParam that are numbers or booleans set the
// package's float uniforms of the same names.
//
// A package's files are read only when they are regular files of at most 1 MiB (a FIFO, a
// device or a larger file refuses the package, with a log line saying why); JSON, of a
// description or of params.json, is read iteratively and refused when nested deeper than 512.
// A package is read and compiled once per chain, when the first filter names it, shared by
// every filter of the same path, and freed with the last of them; later changes to its files
// are seen once no filter names it any more.
class MEDIAFILTER_API VTImageHandler {
public:
    VTImageHandler();
    virtual ~VTImageHandler();
    VTImageHandler(const VTImageHandler&) = delete;
    VTImageHandler& operator=(const VTImageHandler&) = delete;

    // Adds a filter; returns its id (1, 2, 3, ... in order, never reused), or -1 when the text
    // is not a JSON object. A package that cannot be loaded or built leaves a filter that
    // draws nothing (the reason is logged) until an update names a good one.
    int addFilter(const std::string& json);
    // Replaces the filter's description; an unknown id is logged and ignored.
    void updateFilter(int id, const std::string& json);
    // Takes the filter out of the chain; an unknown or already removed id does nothing.
    void removeFilter(int id);

    // Draws every filter whose [beginTime, endTime] holds frame->timestamp, in ascending id
    // order, each reading the previous result, into textures of the chain's own; then leaves
    // the last result's texture, width and height in the record. With no such filter the
    // record is left as it came. The result stays valid until the next call or destruction.
    // The filters are found through an index of their ranges: the cost of a frame follows the
    // filters that hold its time, not the size of the chain.
    virtual void processTexture(TextureFrame* frame);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
