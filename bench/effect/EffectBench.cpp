// The GPU effect path at 1080p: the renderer's pass (upload, conversion, filter chain, copy
// into the shared output, read-back) against a bare upload, draw and read-back on the same
// context, and against the CPU path (the component's accurate conversion and PQ tone
// mapping, beside libyuv's I420ToARGB). Then many effects on one renderer:
// 10,000 effects over short ranges spread along the programme, drawn from the shipped
// packages: the time and memory to add them, the time of a frame among them, and teardown.
//
//   effect_bench [frames] [effects]      (defaults 40 and 10000)
#include <GL/glew.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "effect/ColourConvert.h"
#include "effect/EffectRenderer.h"
#include "effect/GLProgram.h"
#include "velacompositor/VelaImage.h"

namespace {

const int kWidth = 1920, kHeight = 1080;

// The warm-up call also uses index 0, so index 0 runs twice and only the second run is timed.
// `frames` must be at least 1, which main ensures, or the last line would index an empty vector.
// For an even count the result is the upper of the two middle times: with 40 frames it is
// times[20], the 21st smallest.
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

double elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

// Resident memory of the process, in MiB.
double residentMiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // The figure after the key is in kB. atof skips the blanks before the number and stops at
        // the unit, and the division gives MiB. If no such line is found the result is 0.
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    return 0;
}

// Fills a YUV420P frame with a repeatable pattern, so each path converts the same non-flat
// picture. The chroma planes have half the rows of the luma plane.
VelaAVFrameWrap makeFrame(int width = kWidth, int height = kHeight) {
    VelaAVFrameWrap frame(width, height, AV_PIX_FMT_YUV420P);
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? height : height / 2;
        for (int r = 0; r < rows; ++r) {
            uint8_t* row = frame.GetData(p) + r * frame.GetLineSize(p);
            // Runs over the whole line size, padding included, because the bare path uploads full
            // lines and so reads those bytes too.
            for (int x = 0; x < frame.GetLineSize(p); ++x) {
                // For example x = 10, r = 2, p = 1 gives 70 + 6 + 50 = 126; larger sums wrap at
                // 256.
                row[x] = static_cast<uint8_t>((x * 7 + r * 3 + p * 50) & 0xff);
            }
        }
    }
    return frame;
}

// `pixels` must already hold width x height x 4 bytes. glReadPixels into client memory returns
// only once the drawing it depends on is done, so a timing that ends here includes the GPU's work
// and not just the queuing of commands.
void readBack(VelaWGLImage& image, std::vector<uint8_t>& pixels) {
    auto binder = image.bindAsFramebuffer();
    glReadPixels(0, 0, static_cast<GLsizei>(image.width()), static_cast<GLsizei>(image.height()),
                 GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
}

}  // namespace

// Many effects on one renderer at 320 x 240: effect i covers [40 i, 40 i + 200] ms (about six
// cover any frame) and uses one of the shipped packages in turn.
void manyEffects(VelaGLContext& context, int frames, int effects) {
    const char* src = std::getenv("VELA_SOURCE_DIR");
    const std::string root = std::string(src ? src : ".") + "/effects/";
    const char* const packages[] = {"greyscale", "fade", "blur"};
    VelaAVFrameWrap frame = makeFrame(320, 240);
    // Taken once the frame has been filled, so its pages are in the baseline and the later
    // difference covers the renderer and its effects.
    const double before = residentMiB();
    // Held by pointer so that its destruction can be timed on its own further down.
    auto renderer = std::make_unique<EffectRenderer>(&context, nullptr);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < effects; ++i) {
        EffectParams params;
        params.effectPath = QString::fromStdString(root + packages[i % 3]);
        // At 4000 ms, for example, effects 95 to 100 are met: 95 ends exactly there and 100 begins
        // exactly there.
        params.beginTime = 40 * i;
        params.endTime = 40 * i + 200;
        params.type = 1;
        params.paramText = "{}";
        renderer->addFilter(params);
    }
    const double addMs = elapsedMs(start);
    // Read before the first render, so whatever drawing allocates is not counted as the cost of
    // adding.
    const double afterAdd = residentMiB();
    // Frames in the middle of the programme, each covered by the same number of effects.
    const double frameMs = medianMs(frames, [&](int i) {
        // With 10,000 effects and 40 frames the times run from 200,000 to 201,560 ms, well inside
        // the programme's 400,160 ms. The coverage stays even only while effects / 2 + frames does
        // not pass the number of effects.
        renderer->render(40.0 * (effects / 2 + i), frame);
        VelaGLContext::Scoped scope(context);
        // Waits for the queued drawing; without it the clock would stop once the commands were
        // handed over.
        glFinish();
    });
    // A frame after them all: the renderer's pass alone, with the look-up.
    const double pastMs = medianMs(frames, [&](int i) {
        // The last effect ends at 40 x (effects + 4) ms, so the first of these frames falls 240 ms
        // after it.
        renderer->render(40.0 * (effects + 10 + i), frame);
        VelaGLContext::Scoped scope(context);
        glFinish();
    });
    start = std::chrono::steady_clock::now();
    renderer.reset();
    const double teardownMs = elapsedMs(start);
    std::printf("%d effects at 320x240, 3 packages, ~6 over each frame\n", effects);
    std::printf("  add all                          %7.0f ms (%.3f ms each)\n", addMs,
                addMs / effects);
    std::printf("  memory after adding              %7.1f MiB more\n", afterAdd - before);
    std::printf("  frame among them (median of %d)  %7.2f ms\n", frames, frameMs);
    std::printf("  frame after them all             %7.2f ms\n", pastMs);
    std::printf("  teardown                         %7.0f ms\n", teardownMs);
}

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number; raising it to 1 keeps the medians and the
    // per-effect division valid.
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    const int effects = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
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
    // Declared after the outer scope, so it is destroyed before that scope ends. The same holds
    // for the images and the program below.
    EffectRenderer renderer(&context, nullptr);
    // Must be measured before addFilter below, since the same renderer is used again with the
    // effect.
    const double rendererMs = medianMs(frames, [&](int i) {
        renderer.render(40.0 * i, frame);
        readBack(*renderer.outputImage(), pixels);
    });
    const char* src = std::getenv("VELA_SOURCE_DIR");
    EffectParams params;
    params.effectPath = QString::fromUtf8(src ? src : ".") + "/effects/greyscale";
    params.beginTime = 0;
    // 2^30 ms is about 12 days, so the effect covers every time rendered here.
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
    // OpenGL's default minifying filter needs mipmaps, and none are made here. Nearest sampling
    // also keeps the draw to one texel per plane.
    for (VelaWGLImage* img : {&y, &u, &v}) {
        img->setParameter(GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        img->setParameter(GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    // Sized outside the timed loop, so allocating the output is not part of the bare figure.
    target.setSize(kWidth, kHeight);
    GLProgram program(
        "#version 120\nattribute vec2 aPosition;\nattribute vec2 aTexCoord;\nvarying vec2 t;\n"
        "void main(){gl_Position=vec4(aPosition,0.0,1.0);t=aTexCoord;}\n",
        "#version 120\nuniform sampler2D ty;\nuniform sampler2D tu;\nuniform sampler2D tv;\n"
        "varying vec2 t;\nvoid main(){vec3 c=vec3(texture2D(ty,t).r,texture2D(tu,t).r-0.5,"
        "texture2D(tv,t).r-0.5);gl_FragColor=vec4(c.x+1.4*c.z,c.x-0.34*c.y-0.71*c.z,"
        "c.x+1.77*c.y,1.0);}\n");
    // The textures are as wide as the line size, so the quad samples only the picture's share of
    // it: a line of 2048 bytes would give 1920 / 2048 = 0.9375. The one factor serves chroma too,
    // as long as its lines are half as long as the luma lines.
    const float s = static_cast<float>(kWidth) / static_cast<float>(frame.GetLineSize(0));
    // Four strip corners, each x, y, then texture s, t: 16 bytes a corner with the texture pair at
    // byte 8, as setAttribute is told below. t = 0 lies at y = -1, so the picture's first row is
    // also the first row read back.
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
            // The block ends the binding before readBack binds the same image again.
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
    std::printf("  libyuv I420ToARGB                %7.2f ms\n", cpuMs);
    // The component's CPU path: libswscale's accurate conversion in fixed point (a few
    // threads), and a 10-bit PQ picture tone-mapped.
    const double accurateMs = medianMs(frames, [&](int) {
        // Writes into the buffer that the libyuv loop above sized, so that loop has to come first.
        colour::FrameToArgb(frame, reinterpret_cast<uint8_t*>(image.bits()),
                            static_cast<int>(image.bitsPerLine()), kWidth, kHeight);
    });
    // The conversion it reproduces: libswscale with accurate rounding on 4 slice threads.
    SwsContext* reference = sws_alloc_context();
    // The context is set up through options because the thread count is one of them; they must all
    // be set before sws_init_context.
    av_opt_set_int(reference, "srcw", kWidth, 0);
    av_opt_set_int(reference, "srch", kHeight, 0);
    av_opt_set_int(reference, "src_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(reference, "dstw", kWidth, 0);
    av_opt_set_int(reference, "dsth", kHeight, 0);
    av_opt_set_int(reference, "dst_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(reference, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, 0);
    av_opt_set_int(reference, "threads", 4, 0);
    // Stays -1 in the report if the context cannot be initialised.
    double swscaleMs = -1;
    if (sws_init_context(reference, nullptr, nullptr) >= 0) {
        // Hides the GL image of the same name inside this block.
        VelaAVFrameWrap target(kWidth, kHeight, AV_PIX_FMT_BGRA);
        swscaleMs = medianMs(
            frames, [&](int) { sws_scale_frame(reference, target.GetFrame(), frame.GetFrame()); });
    }
    sws_freeContext(reference);
    VelaAVFrameWrap deep(kWidth, kHeight, AV_PIX_FMT_YUV420P10);
    AVFrame* d = deep.GetFrame();
    // The samples alone do not say that they are PQ, BT.2020 and limited range; these tags do.
    d->color_trc = AVCOL_TRC_SMPTE2084;
    d->color_primaries = AVCOL_PRI_BT2020;
    d->colorspace = AVCOL_SPC_BT2020_NCL;
    d->color_range = AVCOL_RANGE_MPEG;
    for (int p = 0; p < 3; ++p) {
        const int h = p ? kHeight / 2 : kHeight, w = p ? kWidth / 2 : kWidth;
        for (int row = 0; row < h; ++row) {
            // The line size counts bytes, so the row is found on the byte pointer before the cast
            // to 16-bit samples.
            auto* line = reinterpret_cast<uint16_t*>(d->data[p] + row * d->linesize[p]);
            for (int x = 0; x < w; ++x) {
                // Luma is a ramp from 64 at the left to 64 + 875 = 939 at the right, within the
                // 10-bit limited range of 64 to 940. Chroma runs from 400 to 623, on both sides of
                // the neutral 512.
                line[x] = static_cast<uint16_t>(p ? 400 + (x + row) % 224 : 64 + (x * 876) / w);
            }
        }
    }
    const double toneMs = medianMs(frames, [&](int) {
        colour::FrameToArgb(deep, reinterpret_cast<uint8_t*>(image.bits()),
                            static_cast<int>(image.bitsPerLine()), kWidth, kHeight);
    });
    std::printf("  CPU path, accurate (fixed point) %7.2f ms\n", accurateMs);
    std::printf("  libswscale accurate, 4 threads   %7.2f ms\n", swscaleMs);
    std::printf("  CPU path, PQ tone-mapped         %7.2f ms\n", toneMs);
    // Puts the figures out before the long run that follows, even when the output is a pipe or a
    // file and would be held in the buffer.
    std::fflush(stdout);

    manyEffects(context, frames, effects);
    return 0;
}
