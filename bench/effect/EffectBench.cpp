// The GPU effect path at 1080p: the renderer's pass (upload, conversion, filter chain, copy
// into the shared output, read-back) against a bare upload, draw and read-back on the same
// context, and against the CPU path (libyuv I420ToARGB).
//
//   effect_bench [frames]      (default 40)
#include <GL/glew.h>

extern "C" {
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "effect/EffectRenderer.h"
#include "effect/GLProgram.h"
#include "velacompositor/VelaImage.h"

namespace {

const int kWidth = 1920, kHeight = 1080;

double medianMs(int frames, const std::function<void(int)>& work) {
    work(0);  // warm-up: programs, storage
    std::vector<double> times;
    for (int i = 0; i < frames; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work(i);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

VelaAVFrameWrap makeFrame() {
    VelaAVFrameWrap frame(kWidth, kHeight, AV_PIX_FMT_YUV420P);
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? kHeight : kHeight / 2;
        for (int r = 0; r < rows; ++r) {
            uint8_t* row = frame.GetData(p) + r * frame.GetLineSize(p);
            for (int x = 0; x < frame.GetLineSize(p); ++x) {
                row[x] = static_cast<uint8_t>((x * 7 + r * 3 + p * 50) & 0xff);
            }
        }
    }
    return frame;
}

void readBack(VelaWGLImage& image, std::vector<uint8_t>& pixels) {
    auto binder = image.bindAsFramebuffer();
    glReadPixels(0, 0, static_cast<GLsizei>(image.width()), static_cast<GLsizei>(image.height()),
                 GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    VelaGLContext context;
    if (!context.isAvailable()) {
        std::fprintf(stderr, "no GL context\n");
        return 1;
    }
    VelaAVFrameWrap frame = makeFrame();
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);

    // The renderer's pass, with and without an effect in range.
    VelaGLContext::Scoped outer(context);
    mediafilter_init();
    EffectRenderer renderer(&context, nullptr);
    const double rendererMs = medianMs(frames, [&](int i) {
        renderer.render(40.0 * i, frame);
        readBack(*renderer.outputImage(), pixels);
    });
    const char* src = std::getenv("VELA_SOURCE_DIR");
    EffectParams params;
    params.effectPath = QString::fromUtf8(src ? src : ".") + "/effects/greyscale";
    params.beginTime = 0;
    params.endTime = 1 << 30;
    params.type = 1;
    params.paramText = "{}";
    renderer.addFilter(params);
    const double effectMs = medianMs(frames, [&](int i) {
        renderer.render(40.0 * i, frame);
        readBack(*renderer.outputImage(), pixels);
    });

    // Bare: the same three uploads, one draw of the same conversion, read-back.
    VelaWGLImage y(GL_RED, GL_UNSIGNED_BYTE), u(GL_RED, GL_UNSIGNED_BYTE),
        v(GL_RED, GL_UNSIGNED_BYTE), target;
    for (VelaWGLImage* img : {&y, &u, &v}) {
        img->setParameter(GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        img->setParameter(GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    target.setSize(kWidth, kHeight);
    GLProgram program(
        "#version 120\nattribute vec2 aPosition;\nattribute vec2 aTexCoord;\nvarying vec2 t;\n"
        "void main(){gl_Position=vec4(aPosition,0.0,1.0);t=aTexCoord;}\n",
        "#version 120\nuniform sampler2D ty;\nuniform sampler2D tu;\nuniform sampler2D tv;\n"
        "varying vec2 t;\nvoid main(){vec3 c=vec3(texture2D(ty,t).r,texture2D(tu,t).r-0.5,"
        "texture2D(tv,t).r-0.5);gl_FragColor=vec4(c.x+1.4*c.z,c.x-0.34*c.y-0.71*c.z,"
        "c.x+1.77*c.y,1.0);}\n");
    const float s = static_cast<float>(kWidth) / static_cast<float>(frame.GetLineSize(0));
    const GLfloat quad[16] = {-1, -1, 0, 0, 1, -1, s, 0, -1, 1, 0, 1, 1, 1, s, 1};
    program.setBufferData(sizeof(quad), quad, GL_STATIC_DRAW);
    const double bareMs = medianMs(frames, [&](int) {
        y.setSize(frame.GetLineSize(0), kHeight, frame.GetData(0));
        u.setSize(frame.GetLineSize(1), kHeight / 2, frame.GetData(1));
        v.setSize(frame.GetLineSize(2), kHeight / 2, frame.GetData(2));
        program.use();
        program.setTexture("ty", GL_TEXTURE0, GL_TEXTURE_2D, y.textureId());
        program.setTexture("tu", GL_TEXTURE1, GL_TEXTURE_2D, u.textureId());
        program.setTexture("tv", GL_TEXTURE2, GL_TEXTURE_2D, v.textureId());
        program.setAttribute("aPosition", 2, GL_FLOAT, GL_FALSE, 16, 0);
        program.setAttribute("aTexCoord", 2, GL_FLOAT, GL_FALSE, 16, 8);
        {
            auto binder = target.bindAsFramebuffer();
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        }
        program.release();
        readBack(target, pixels);
    });

    // The CPU path.
    VelaMemoryImage image;
    const double cpuMs = medianMs(frames, [&](int) {
        image.setSize(kWidth, kHeight);
        libyuv::I420ToARGB(frame.GetData(0), frame.GetLineSize(0), frame.GetData(1),
                           frame.GetLineSize(1), frame.GetData(2), frame.GetLineSize(2),
                           reinterpret_cast<uint8_t*>(image.bits()),
                           static_cast<int>(image.bitsPerLine()), kWidth, kHeight);
    });

    std::printf("1080p, median of %d frames, %s\n", frames, glGetString(GL_RENDERER));
    std::printf("  renderer pass + read-back        %7.2f ms\n", rendererMs);
    std::printf("  renderer pass, greyscale effect  %7.2f ms\n", effectMs);
    std::printf("  bare upload, draw, read-back     %7.2f ms\n", bareMs);
    std::printf("  renderer / bare                  %7.2f (goal <= 1.3)\n", rendererMs / bareMs);
    std::printf("  CPU path (I420ToARGB)            %7.2f ms\n", cpuMs);
    return 0;
}
