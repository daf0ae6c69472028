// An effect package from any text, through the effect renderer on the surfaceless EGL
// context: the input holds the package's effect.frag, then optionally its params.json and the
// host's parameter text, each section after a line "%%". The package is written to a
// temporary folder, added as an effect, drawn over a small frame, updated, drawn, removed.
#include <GL/glew.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "FuzzCheck.h"
#include "effect/EffectRenderer.h"
#include "mediafilter/mediafilter.h"
#include "velacompositor/VelaGLContext.h"

namespace {

struct Setup {
    VelaGLContext context;
    std::unique_ptr<EffectRenderer> renderer;
    std::string folder;
    VelaAVFrameWrap frame{16, 8, AV_PIX_FMT_YUV420P};
    unsigned inputs = 0;

    Setup() {
        FUZZ_CHECK(context.isAvailable(), "no GL context");
        VelaGLContext::Scoped scope(context);
        FUZZ_CHECK(mediafilter_init() != 0, "the filter library does not start");
        const char* tmp = std::getenv("TMPDIR");
        folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/vela-fuzz-effect-" +
                 std::to_string(getpid());
        mkdir(folder.c_str(), 0700);
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? 8 : 4;
            for (int r = 0; r < rows; ++r) {
                uint8_t* row = frame.GetData(plane) + r * frame.GetLineSize(plane);
                for (int c = 0; c < frame.GetLineSize(plane); ++c) {
                    row[c] = static_cast<uint8_t>(plane == 0 ? 16 + 13 * c + 7 * r : 128 + c);
                }
            }
        }
    }
};

Setup& setup() {
    static Setup* s = new Setup;  // lives to the end of the process
    return *s;
}

// The sections of the input, split at lines that hold only "%%".
std::vector<std::string> sections(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t mark = text.find("\n%%\n", start);
        if (mark == std::string::npos || out.size() == 2) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, mark - start));
        start = mark + 4;
    }
}

void writeFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f, "cannot write %s", path.c_str());
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Draws the frame and reads a pixel of the result, so the chain's drawing really runs.
void drawAt(Setup& s, double timeMs) {
    s.renderer->render(timeMs, s.frame);
    VelaWGLImage* image = s.renderer->outputImage();
    FUZZ_CHECK(image->width() == 16 && image->height() == 8, "output image %ldx%ld", image->width(),
               image->height());
    VelaGLContext::Scoped scope(s.context);
    auto binder = image->bindAsFramebuffer();
    uint8_t pixel[4] = {};
    if (binder.isBound()) {
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = setup();
    // A new renderer now and then: its list of every id ever added only grows.
    if (!s.renderer || ++s.inputs % 4096 == 0) {
        VelaGLContext::Scoped scope(s.context);
        s.renderer.reset();
        s.renderer = std::make_unique<EffectRenderer>(&s.context, nullptr);
    }
    const std::vector<std::string> parts = sections(data, size);
    writeFile(s.folder + "/effect.frag", parts[0]);
    const std::string paramsFile = s.folder + "/params.json";
    if (parts.size() > 1) {
        writeFile(paramsFile, parts[1]);
    } else {
        unlink(paramsFile.c_str());
    }

    EffectParams params;
    params.effectPath = QString::fromStdString(s.folder);
    params.beginTime = 0;
    params.endTime = 1000;
    params.type = 1;
    params.paramText = parts.size() > 2
                           ? QString::fromUtf8(parts[2].data(), static_cast<int>(parts[2].size()))
                           : QStringLiteral("{}");
    const int id = s.renderer->addFilter(params);
    drawAt(s, 500);
    params.beginTime = 400;
    params.endTime = 400;  // an empty span: progress is taken as complete
    s.renderer->updateFilter(id, params);
    drawAt(s, 400);
    s.renderer->removeFilter(id);
    drawAt(s, 400);
    return 0;
}
