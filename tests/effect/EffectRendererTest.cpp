// The GPU path: YUV frames drawn through the renderer and its filter chain, read back.
#include <gtest/gtest.h>

#include <QVariantMap>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>

#include "EffectTestSupport.h"
#include "effect/EffectRenderer.h"
#include "support/FrameNumber.h"
#include "win32/VelaLibraryLoader.h"

using namespace effect_test;

namespace {

// Draws synthetic I420 frames through an EffectRenderer, reads the output image back as RGBA and
// compares it with a CPU conversion, a frame number coded in bars, or an earlier unfiltered read.
// Each test gets its own GL context and renderer; effects join the chain through addEffect and are
// updated or removed by the id it returns. Other tests watch the libraries' log lines or count GL
// calls. Those recorders hang on process-wide callbacks and function pointers, so they are
// installed before the action they observe and taken off afterwards.
class RendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(context.isAvailable());
        VelaGLContext::Scoped scope(context);
        ASSERT_NE(mediafilter_init(), 0);
        renderer = std::make_unique<EffectRenderer>(&context, nullptr);
    }
    void TearDown() override { destroyRenderer(); }

    // Resetting the renderer deletes GL objects, so the context is made current first. Tests call
    // this early when they check what teardown does; TearDown then calls it again, and resetting
    // an empty pointer does nothing.
    void destroyRenderer() {
        VelaGLContext::Scoped scope(context);
        renderer.reset();
    }

    // render gets no Scoped context from the test, while readImage opens its own. readImage
    // returns an empty vector when the output image cannot be bound as a framebuffer.
    std::vector<uint8_t> renderAndRead(double timeMs, const VelaAVFrameWrap& frame) {
        renderer->render(timeMs, frame);
        return readImage(context, *renderer->outputImage());
    }

    int addEffect(const std::string& path, int begin, int end, const char* params = "{}") {
        EffectParams p;
        p.effectPath = QString::fromStdString(path);
        p.beginTime = begin;
        p.endTime = end;
        p.type = 1;
        p.paramText = params;
        return renderer->addFilter(p);
    }

    // Frame number from the green channel of the middle row (the marker effect leaves green
    // alone) and the red channel of a dark bar's... red of pixel 0's row mid.
    static std::pair<int, int> numberAndRed(const std::vector<uint8_t>& rgba, int w, int h) {
        // Four bytes per pixel: for 320 x 32 this is row 16, at byte 16 * 320 * 4 = 20480.
        const uint8_t* row = rgba.data() + static_cast<size_t>(h / 2) * w * 4;
        std::vector<uint8_t> green(static_cast<size_t>(w));
        int maxRed = 0;
        for (int x = 0; x < w; ++x) {
            green[x] = row[4 * x + 1];
            // Despite its name, maxRed is the largest gap between red and green. Bars have neutral
            // chroma, so an untouched frame gives about 0. An effect that sets red shows on the
            // dark bars, where green stays near 0; bright bars would hide a full red.
            maxRed = std::max<int>(maxRed, std::abs(row[4 * x] - row[4 * x + 1]));
        }
        return {FrameNumberFromLuma(green.data(), w), maxRed};
    }

    // Declared before the renderer, which is given its address, so that it is destroyed after it.
    VelaGLContext context;
    std::unique_ptr<EffectRenderer> renderer;
};

// slack is how many samples wider than the picture the luma buffer is allocated; a 37 wide picture
// with slack 40 lives in buffers made for 77.
struct ConversionCase {
    int w, h, slack;
    const char* what;
};

}  // namespace

TEST_F(RendererTest, ConversionMatchesCpuReference) {
    const ConversionCase cases[] = {
        {60, 48, 0, "even size, the library's row padding"},
        {37, 21, 40, "odd width and height, wide slack"},
        {5, 3, 100, "tiny, odd height: the last chroma row is its own"},
        {1, 1, 7, "one pixel"},
        {320, 241, 0, "odd height"},
    };
    for (int seed = 0; seed < 2; ++seed) {
        for (const ConversionCase& c : cases) {
            SCOPED_TRACE(c.what);
            // Each plane and pass has a seed of its own, 0 to 2 and then 3 to 5, so swapped planes
            // or a stale image from the first pass cannot match.
            auto y = [seed](int x, int r) { return pseudoRandom(x, r, 3 * seed); };
            auto u = [seed](int x, int r) { return pseudoRandom(x, r, 3 * seed + 1); };
            auto v = [seed](int x, int r) { return pseudoRandom(x, r, 3 * seed + 2); };
            // Slack of the opposite extreme, first white then black, so leaked slack shows.
            VelaAVFrameWrap frame = makeFrame(c.w, c.h, y, u, v, c.slack, seed ? 0 : 255);
            // makeFrame narrows only the reported width, so the line size still covers the slack.
            // The upload has to step by line size and not by width.
            ASSERT_GE(frame.GetLineSize(0), c.w);
            std::vector<uint8_t> out = renderAndRead(1000.0 * seed, frame);
            ASSERT_EQ(renderer->outputImage()->width(), c.w);
            ASSERT_EQ(renderer->outputImage()->height(), c.h);
            ASSERT_EQ(out.size(), static_cast<size_t>(c.w * c.h * 4));
            int worst = 0, badPixels = 0;
            for (int r = 0; r < c.h; ++r) {
                for (int x = 0; x < c.w; ++x) {
                    uint8_t ref[3];
                    // One chroma sample serves a 2 x 2 block without interpolation. At width 37
                    // the last pixel, x = 36, takes chroma column 18, the last of 19.
                    referenceRgb(y(x, r), u(x / 2, r / 2), v(x / 2, r / 2), ref);
                    const uint8_t* got = &out[(static_cast<size_t>(r) * c.w + x) * 4];
                    int diff = 0;
                    for (int i = 0; i < 3; ++i) {
                        diff = std::max(diff, std::abs(got[i] - ref[i]));
                    }
                    worst = std::max(worst, diff);
                    // worst gives the size of the largest error and badPixels how many pixels are
                    // off. Only badPixels covers alpha, which must be fully opaque.
                    badPixels += diff > 1 || got[3] != 255;
                }
            }
            EXPECT_LE(worst, 1) << c.w << "x" << c.h;
            EXPECT_EQ(badPixels, 0) << c.w << "x" << c.h;
        }
    }
}

TEST_F(RendererTest, EffectOverARangeChangesExactlyItsFrames) {
    // Frames every 40 ms; the effect covers [200, 600], both ends inclusive.
    const int id = addEffect(package("marker"), 200, 600);
    EXPECT_GT(id, 0);
    for (int n = 0; n < 20; ++n) {
        const double t = 40.0 * n;
        auto [number, red] = numberAndRed(renderAndRead(t, barsFrame(n)), 320, 32);
        EXPECT_EQ(number, n);
        // With 40 ms steps this holds for n = 5 to 15, eleven frames.
        const bool inside = t >= 200 && t <= 600;
        EXPECT_EQ(red > 100, inside) << "frame " << n << " red diff " << red;
    }
    // The edges by a millisecond.
    for (auto [t, inside] : {std::make_pair(199.0, false), std::make_pair(200.0, true),
                             std::make_pair(600.0, true), std::make_pair(601.0, false)}) {
        EXPECT_EQ(numberAndRed(renderAndRead(t, barsFrame(3)), 320, 32).second > 100, inside) << t;
    }

    // An update takes effect on the very next frame: the range moves, pfParam sets red.
    EffectParams moved;
    moved.effectPath = QString::fromStdString(package("marker"));
    moved.beginTime = 800;
    moved.endTime = 1000;
    moved.type = 1;
    moved.paramText = "{\"red\":0.5}";
    renderer->updateFilter(id, moved);
    // 400 ms lay inside the old range but is outside the new one, so a renderer still using the
    // old range would show red here.
    EXPECT_LT(numberAndRed(renderAndRead(400, barsFrame(10)), 320, 32).second, 5);
    std::vector<uint8_t> marked = renderAndRead(800, barsFrame(20));
    // 20 is 10100 in binary, so bar 0 is dark and pixel 0 shows only the red that the effect sets:
    // 0.5 * 255 = 127.5.
    EXPECT_EQ(numberAndRed(marked, 320, 32).first, 20);
    EXPECT_NEAR(marked[0], 128, 1);  // red 0.5

    // A removed effect stops at once.
    renderer->removeFilter(id);
    // 840 ms is still inside the range 800 to 1000, so only the removal can explain a plain frame.
    EXPECT_LT(numberAndRed(renderAndRead(840, barsFrame(21)), 320, 32).second, 5);
}

TEST_F(RendererTest, FiltersDrawInAscendingIdOrder) {
    // Both set red; the later id draws last and wins.
    const int first = addEffect(package("marker"), 0, 1000, "{\"red\":1.0}");
    const int second = addEffect(package("marker"), 0, 1000, "{\"red\":0.25}");
    ASSERT_LT(first, second);
    std::vector<uint8_t> out = renderAndRead(500, barsFrame(5));
    // 0.25 * 255 = 63.75, rounded to 64; had the first effect drawn last, this would be 255.
    EXPECT_NEAR(out[0], 64, 1);
    renderer->removeFilter(second);
    EXPECT_EQ(renderAndRead(500, barsFrame(5))[0], 255);
}

TEST_F(RendererTest, ShippedEffectsBuildAndDraw) {
    MediaFilterLog log;
    // A frame of saturated colour blocks with a hard vertical edge in the middle.
    const int w = 64, h = 32;
    // Chroma is half width, so its step at x = 16 falls on the luma step at x = 32. The left half
    // converts to red, about (255, 1, 0), and the right half to yellow, about (255, 255, 0), so
    // green carries the edge.
    auto y = [](int x, int) -> uint8_t { return x < 32 ? 82 : 210; };
    auto u = [](int x, int) -> uint8_t { return x < 16 ? 90 : 16; };
    auto v = [](int x, int) -> uint8_t { return x < 16 ? 240 : 146; };
    VelaAVFrameWrap frame = makeFrame(w, h, y, u, v);
    const std::vector<uint8_t> plain = renderAndRead(0, frame);
    auto px = [w](const std::vector<uint8_t>& img, int x, int r) {
        return &img[(static_cast<size_t>(r) * w + x) * 4];
    };

    const int grey = addEffect(sourceDir() + "/effects/greyscale", 100, 200);
    std::vector<uint8_t> out = renderAndRead(150, frame);
    for (int x : {0, 40}) {
        const uint8_t* p = px(out, x, 16);
        EXPECT_NEAR(p[0], p[1], 1);
        EXPECT_NEAR(p[1], p[2], 1);
        // Guards the test itself: the unfiltered pixel must be strongly coloured, or equal
        // channels after the effect would prove nothing.
        EXPECT_GT(std::abs(px(plain, x, 16)[0] - px(plain, x, 16)[2]), 50);
    }
    renderer->removeFilter(grey);

    const int fade = addEffect(sourceDir() + "/effects/fade", 100, 200);
    EXPECT_EQ(renderAndRead(100, frame), plain);  // progress 0
    out = renderAndRead(200, frame);              // progress 1: black
    // Only the three colour bytes are searched; alpha is left out.
    EXPECT_LE(*std::max_element(px(out, 0, 16), px(out, 0, 16) + 3), 1);
    out = renderAndRead(150, frame);  // half way
    // Progress runs linearly over the range: (150 - 100) / (200 - 100) = 0.5, which takes green
    // from about 255 to about 128.
    EXPECT_NEAR(px(out, 40, 16)[1], px(plain, 40, 16)[1] / 2, 2);
    renderer->removeFilter(fade);

    addEffect(sourceDir() + "/effects/blur", 100, 200);
    out = renderAndRead(150, frame);
    // Far from the edge nothing changes; at the edge the two sides mix.
    EXPECT_NEAR(px(out, 4, 16)[1], px(plain, 4, 16)[1], 2);
    // Pixels 31 and 32 are the last red and the first yellow one, with green near 1 and 255. The
    // blurred pixel must land clearly between them, roughly 11 to 245.
    const int left = px(plain, 31, 16)[1], right = px(plain, 32, 16)[1];
    const int mixed = px(out, 31, 16)[1];
    EXPECT_GT(mixed, std::min(left, right) + 10);
    EXPECT_LT(mixed, std::max(left, right) - 10);

    for (const std::string& line : log.take()) {
        EXPECT_EQ(line.find("draws nothing"), std::string::npos) << line;
    }
}

namespace {
// The callback carries no user pointer, so the test passes its local vector through this global.
// Null makes recordPrism drop the line.
std::vector<std::string>* g_prismLines = nullptr;
void recordPrism(const char* line, int) {
    if (g_prismLines) {
        g_prismLines->push_back(line);
    }
}
}  // namespace

TEST_F(RendererTest, CompileErrorReachesTheSdkLogAndFramesGoOn) {
    // Registered the way the manager does: through the loader, by name.
    std::vector<std::string> lines;
    // Set before the callback is registered, so that no line is lost.
    g_prismLines = &lines;
    {
        // The loader goes out of scope at the end of this block while the lines are expected
        // later, so the registration has to outlast the loader.
        VelaLibraryLoader loader(L"pf_core.dll");
        auto set = reinterpret_cast<int (*)(void (*)(const char*, int))>(
            loader.resolve("PF_SetLogCallback2"));
        ASSERT_NE(set, nullptr);
        set(recordPrism);
    }
    MediaFilterLog filterLog;
    const VelaAVFrameWrap frame = barsFrame(9);
    const std::vector<uint8_t> plain = renderAndRead(0, frame);
    const int id = addEffect(package("broken"), 0, 1000);
    EXPECT_GT(id, 0);
    // No frame is drawn between addEffect and this check, so the compile error must be reported
    // while the package is being added, not at the first draw.
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines.front();
    EXPECT_NE(line.find("fragment shader does not compile"), std::string::npos) << line;
    EXPECT_NE(line.find("undeclaredGain"), std::string::npos) << line;  // the compiler's words
    EXPECT_EQ(renderAndRead(500, frame), plain);  // the frame goes out unchanged
    // starting() empties the whole record, matching lines or not. The check for the missing
    // package below therefore sees only what was logged after this point.
    EXPECT_FALSE(filterLog.starting("effect package").empty());

    // A package that is not there is logged by the filter library; frames go on too.
    addEffect(package("missing"), 0, 1000);
    EXPECT_EQ(renderAndRead(600, frame), plain);
    auto missing = filterLog.starting("effect package");
    // Exactly one line although a frame was drawn as well: the missing package is reported when
    // added, not again on drawing, and the broken one is not reported a second time.
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_NE(missing[0].find("cannot read effect.frag"), std::string::npos);

    VelaLibraryLoader loader(L"pf_core.dll");
    reinterpret_cast<int (*)(void (*)(const char*, int))>(loader.resolve("PF_SetLogCallback2"))(
        nullptr);
    g_prismLines = nullptr;
}

TEST(EffectJson, TextByteForByte) {
    struct Case {
        const char* path;
        int begin, end;
        const char* params;
        const char* json;
    };
    // The expected text is compact, with keys sorted at both levels ("b","a" comes out as
    // "a","b"). Quotes and backslashes are escaped, while forward slashes and UTF-8 bytes stay as
    // they are. Parameter text that does not parse becomes null, and an array is kept. Negative
    // times pass through unclamped.
    const Case cases[] = {
        {"C:\\fx\\glow", 1500, 4000, "{}",
         R"({"beginTime":1500,"effectPath":"C:\\fx\\glow","endTime":4000,"pfParam":{},"type":1})"},
        {"/fx/\"q\"", 4000, -20, "{\"b\":2,\"a\":0.5}",
         R"({"beginTime":4000,"effectPath":"/fx/\"q\"","endTime":-20,"pfParam":{"a":0.5,"b":2},"type":1})"},
        {"", -5, -1, "not json",
         R"({"beginTime":-5,"effectPath":"","endTime":-1,"pfParam":null,"type":1})"},
        {"fx/\xc3\xa9t\xc3\xa9", 0, 0, "[1,true]",
         "{\"beginTime\":0,\"effectPath\":\"fx/\xc3\xa9t\xc3\xa9\",\"endTime\":0,"
         "\"pfParam\":[1,true],\"type\":1}"},
    };
    for (const Case& c : cases) {
        EffectParams p;
        p.effectPath = QString::fromUtf8(c.path);
        p.beginTime = c.begin;
        p.endTime = c.end;
        p.type = 1;
        p.paramText = QString::fromUtf8(c.params);
        EXPECT_EQ(EffectRenderer::effectJson(p), c.json);
    }
}

TEST_F(RendererTest, LibraryReceivesTheJsonAndTeardownRemovesIdsAscending) {
    MediaFilterLog log;
    EffectParams p;
    p.effectPath = "C:\\fx\\glow";
    p.beginTime = 1500;
    p.endTime = 4000;
    p.type = 1;
    p.paramText = "{}";
    const int a = renderer->addFilter(p);
    const int b = renderer->addFilter(p);
    const int c = renderer->addFilter(p);
    ASSERT_TRUE(a < b && b < c);
    // This call also discards the lines logged for b and c, so later checks start from an empty
    // record.
    auto added = log.starting("addFilter id = " + std::to_string(a) + ", json = ");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(
        added[0].substr(added[0].find("json = ") + 7),
        R"({"beginTime":1500,"effectPath":"C:\\fx\\glow","endTime":4000,"pfParam":{},"type":1})");

    // Ids the renderer never returned go to the library unchanged, and do no harm.
    renderer->updateFilter(999, p);
    renderer->removeFilter(999);
    EXPECT_EQ(log.starting("updateFilter: no filter 999").size(), 1u);

    renderer->removeFilter(b);  // removed now, and again at teardown
    // Drops the line of the explicit removal, leaving only those of the teardown to compare.
    log.take();
    destroyRenderer();
    // The renderer removes each id it handed out, b included, which the library answers with its
    // "not in the chain" line. 999 is absent because the renderer never issued it.
    EXPECT_EQ(
        log.starting("removeFilter"),
        (std::vector<std::string>{"removeFilter id = " + std::to_string(a),
                                  "removeFilter id = " + std::to_string(b) + " (not in the chain)",
                                  "removeFilter id = " + std::to_string(c)}));
}

// GLEW reaches GL through process-wide function pointers; counting wrappers around a few of
// them show which GL objects the renderer itself makes and deletes.
namespace {
// These count calls, not objects: one glGenRenderbuffers call adds 1 whatever its n.
int g_createProgram = 0, g_deleteProgram = 0, g_genRenderbuffers = 0, g_deleteRenderbuffers = 0;
PFNGLCREATEPROGRAMPROC g_realCreateProgram;
PFNGLDELETEPROGRAMPROC g_realDeleteProgram;
PFNGLGENRENDERBUFFERSPROC g_realGenRenderbuffers;
PFNGLDELETERENDERBUFFERSPROC g_realDeleteRenderbuffers;
// GLAPIENTRY must match the pointer type, since GL code calls the wrapper as if it were the
// driver's function.
GLuint GLAPIENTRY countCreateProgram() {
    ++g_createProgram;
    return g_realCreateProgram();
}
void GLAPIENTRY countDeleteProgram(GLuint p) {
    ++g_deleteProgram;
    g_realDeleteProgram(p);
}
void GLAPIENTRY countGenRenderbuffers(GLsizei n, GLuint* r) {
    ++g_genRenderbuffers;
    g_realGenRenderbuffers(n, r);
}
void GLAPIENTRY countDeleteRenderbuffers(GLsizei n, const GLuint* r) {
    ++g_deleteRenderbuffers;
    g_realDeleteRenderbuffers(n, r);
}

// Swaps the wrappers in for its lifetime. GLEW must have loaded its pointers first, or null would
// be saved as the real function. Two instances must not overlap: the second would save the
// wrappers as the real functions, and each would then call itself without end.
struct CountGlObjects {
    CountGlObjects() {
        g_createProgram = g_deleteProgram = g_genRenderbuffers = g_deleteRenderbuffers = 0;
        g_realCreateProgram = std::exchange(__glewCreateProgram, countCreateProgram);
        g_realDeleteProgram = std::exchange(__glewDeleteProgram, countDeleteProgram);
        g_realGenRenderbuffers = std::exchange(__glewGenRenderbuffers, countGenRenderbuffers);
        g_realDeleteRenderbuffers =
            std::exchange(__glewDeleteRenderbuffers, countDeleteRenderbuffers);
    }
    ~CountGlObjects() {
        __glewCreateProgram = g_realCreateProgram;
        __glewDeleteProgram = g_realDeleteProgram;
        __glewGenRenderbuffers = g_realGenRenderbuffers;
        __glewDeleteRenderbuffers = g_realDeleteRenderbuffers;
    }
};
}  // namespace

TEST_F(RendererTest, ProgramsAreBuiltOnceAndOnlyARendererThatRenderedFreesThem) {
    CountGlObjects counts;
    {
        // Never rendered, with effects: no GL object of its own to free.
        VelaGLContext::Scoped scope(context);
        // Destroyed at the end of this block, while the context is still current and the wrappers
        // are in place, so any delete call it made would be counted.
        EffectRenderer idle(&context, nullptr);
        addEffect(package("marker"), 0, 10);  // on the fixture's renderer, not counted below
        EffectParams p;
        p.effectPath = QString::fromStdString(package("marker"));
        p.paramText = "{}";
        idle.addFilter(p);
        EXPECT_EQ(idle.outputImage()->width(), 0);
        EXPECT_EQ(idle.outputImage()->textureId(), 0u);
    }
    EXPECT_EQ(g_deleteProgram, 0);
    EXPECT_EQ(g_deleteRenderbuffers, 0);
    EXPECT_EQ(g_createProgram, 0);
    for (int n = 0; n < 3; ++n) {
        // The sizes are 64 x 16, 80 x 17 and 96 x 18; a change of size must not rebuild the
        // programs or generate another renderbuffer.
        renderer->render(40.0 * n, barsFrame(n, 64 + 16 * n, 16 + n));  // sizes change too
    }
    EXPECT_EQ(g_createProgram, 2);
    EXPECT_EQ(g_genRenderbuffers, 1);
    EXPECT_EQ(g_deleteProgram, 0);
    // Must happen here: TearDown runs after the test body, when counts has already put the real
    // functions back.
    destroyRenderer();
    EXPECT_EQ(g_deleteProgram, 2);
    EXPECT_EQ(g_deleteRenderbuffers, 1);
}

TEST(GLProgramSource, DeclaredAttributesInOrder) {
    // Names come in order of declaration, not sorted, and a comma list yields each name.
    // Commented-out declarations are skipped, as is a varying whose name merely begins with
    // "attribute".
    EXPECT_EQ(GLProgram::declaredAttributes(
                  "#version 120\nattribute vec4 aPosition;\nattribute vec2 aTexCoordY;\n"
                  "// attribute vec2 notMe;\n/* attribute vec2 norMe; */\n"
                  "attribute vec2 a, b;\nvarying vec2 attributeLike;\nvoid main() {}\n"),
              (std::vector<std::string>{"aPosition", "aTexCoordY", "a", "b"}));
}
