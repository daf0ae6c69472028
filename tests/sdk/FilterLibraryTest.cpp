// The filter library, the SDK core and the library loader, below the renderer.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mediafilter/mediafilter.h"
#include "pf_core/pf_core.h"
#include "velacompositor/VelaGLContext.h"
#include "velacompositor/VelaWGLImage.h"
#include "win32/VelaLibraryLoader.h"

namespace {

// The callbacks are plain functions without a user pointer, so what they record goes to globals;
// tests clear these before they count or search lines.
std::vector<std::string> g_filterLines;
void recordFilterLine(int, const std::string& line) {
    g_filterLines.push_back(line);
}

std::vector<std::string> g_sdkLines;
void recordSdkLine(const char* line, int) {
    // Copies the text into a string, so the tests do not depend on how long the caller's buffer
    // lives.
    g_sdkLines.push_back(line);
}

std::string sourceDir() {
    const char* dir = std::getenv("VELA_SOURCE_DIR");
    // Without the variable the paths are relative, so the tests then have to run from the top of
    // the source tree.
    return dir ? dir : ".";
}

std::string filterJson(const std::string& path, int begin, int end, const std::string& params) {
    // Nothing is escaped: a path with backslashes must come in already escaped, and `params` must
    // itself be JSON text. The range 0 to 10 with "{}" gives beginTime 0, endTime 10 and an empty
    // pfParam object.
    return "{\"beginTime\":" + std::to_string(begin) + ",\"effectPath\":\"" + path +
           "\",\"endTime\":" + std::to_string(end) + ",\"pfParam\":" + params + ",\"type\":1}";
}

// RGBA of one pixel of a texture, read through a framebuffer of our own.
std::vector<uint8_t> pixelOf(GLuint texture, int x, int y) {
    // Needs a current context, and leaves framebuffer 0 bound whatever was bound before.
    GLuint fb = 0;
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::vector<uint8_t> px(4, 0);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fb);
    return px;
}

// A package folder of the test's own, made from parts and removed at the end.
class TempPackage {
public:
    TempPackage() {
        // A writable array, not a literal, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/filter-package-XXXXXX";
        path = mkdtemp(dir) ? dir : "";
    }
    ~TempPackage() {
        // rmdir removes an empty folder only, so whatever is put in the package has to be listed
        // in `files`. For a link, unlink removes the link and not its target.
        for (const std::string& f : files) {
            unlink((path + "/" + f).c_str());
        }
        rmdir(path.c_str());
    }
    void write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before a filter opens it.
        std::ofstream(path + "/" + name, std::ios::binary) << text;
        files.push_back(name);
    }
    void fifo(const std::string& name) {
        // ASSERT leaves just this method: after a failure the name is not recorded and the calling
        // test goes on.
        ASSERT_EQ(mkfifo((path + "/" + name).c_str(), 0600), 0);
        files.push_back(name);
    }
    void link(const std::string& name, const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), (path + "/" + name).c_str()), 0);
        files.push_back(name);
    }

    std::string path;

private:
    std::vector<std::string> files;
};

// Sets red to the parameter `red`, keeps green and blue.
const char* const kRedShader =
    "#version 120\nuniform sampler2D inputTexture;\nuniform float red;\nvarying vec2 texCoord;\n"
    "void main(){vec4 c=texture2D(inputTexture,texCoord);gl_FragColor=vec4(red,c.gba);}\n";

// Adds one step (1/255) to red: a frame's red counts the filters drawn over it.
const char* const kCountShader =
    "#version 120\nuniform sampler2D inputTexture;\nvarying vec2 texCoord;\n"
    "void main(){vec4 c=texture2D(inputTexture,texCoord);"
    "gl_FragColor=vec4(c.r+1.0/255.0,c.gba);}\n";

std::string nested(int depth, char open, char close, const std::string& inner) {
    // nested(2, '[', ']', "1") gives [[1]], and with braces {"a":{"a":1}}. It is built in loops,
    // so the depth costs no stack here.
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += open == '{' ? "{\"a\":" : "[";
    }
    text += inner;
    text.append(static_cast<size_t>(depth), close);
    return text;
}

class FilterChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(context.isAvailable());
        g_filterLines.clear();
        // Registered before the init call so that its messages are recorded too.
        mediafilter_setLogCallBack(recordFilterLine);
        // The init call below fails without a current context. The scope sits in a pointer so that
        // it outlasts SetUp and covers the test body.
        scope = std::make_unique<VelaGLContext::Scoped>(context);
        ASSERT_NE(mediafilter_init(), 0);
        input = std::make_unique<VelaWGLImage>();
        std::vector<uint8_t> rgba(16 * 8 * 4);
        for (size_t i = 0; i < rgba.size(); i += 4) {
            // One flat colour, so any pixel will do for a check. Expected values in the tests are
            // worked out from 200, 160 and 80.
            rgba[i] = 200, rgba[i + 1] = 160, rgba[i + 2] = 80, rgba[i + 3] = 255;
        }
        input->setSize(16, 8, rgba.data());
    }
    void TearDown() override {
        // The filters and the input go while the context is still current, the scope after them.
        chain.reset();
        input.reset();
        scope.reset();
        mediafilter_setLogCallBack(nullptr);
    }

    TextureFrame frameAt(double ms) {
        TextureFrame f{};
        f.textureId = input->textureId();
        f.width = 16;
        f.height = 8;
        f.timestamp = ms;
        // A marker value: a frame that no filter touches must come back with it unchanged.
        f.flags = -1;
        return f;
    }
    // Red of the result of a frame at that time.
    int redAt(double ms) {
        TextureFrame f = frameAt(ms);
        // The frame is both input and output: textureId names the source before the call and the
        // result after it.
        chain->processTexture(&f);
        return pixelOf(f.textureId, 3, 3)[0];
    }
    bool logged(const std::string& part) {
        // Looks through all lines since the last clear, so a test that repeats a case clears the
        // list first to avoid matching an older line.
        for (const std::string& line : g_filterLines) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    VelaGLContext context;
    std::unique_ptr<VelaGLContext::Scoped> scope;
    std::unique_ptr<VelaWGLImage> input;
    // Made with the fixture, before SetUp makes the context current, so the constructor must
    // manage without GL.
    std::unique_ptr<VTImageHandler> chain = std::make_unique<VTImageHandler>();
    const std::string fade = sourceDir() + "/effects/fade";
};

}  // namespace

TEST(LibraryLoader, MapsWindowsNamesAndLoadsBesideItself) {
    EXPECT_EQ(VelaLibraryLoader::platformFileName(L"pf_core.dll"), "libpf_core.so");
    // Backslashes turn into slashes, the suffix matches in any letter case, and "lib" goes before
    // the last path component only.
    EXPECT_EQ(VelaLibraryLoader::platformFileName(L"C:\\sdk\\Foo.DLL"), "C:/sdk/libFoo.so");
    // A name without the .dll suffix passes through unchanged, and so does a bare suffix with no
    // name before it.
    EXPECT_EQ(VelaLibraryLoader::platformFileName(L"libm.so.6"), "libm.so.6");
    EXPECT_EQ(VelaLibraryLoader::platformFileName(L".dll"), ".dll");

    {
        VelaLibraryLoader loader(L"pf_core.dll");
        ASSERT_TRUE(loader.isLoaded());
        const char* build = std::getenv("VELA_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        // A name without a folder is found in the build's lib folder, and fileName() reports the
        // full path.
        EXPECT_EQ(loader.fileName(), std::string(build) + "/lib/libpf_core.so");
        EXPECT_EQ(loader.resolve("NoSuchFunction"), nullptr);
        auto set = reinterpret_cast<int (*)(PF_LogCallback2)>(loader.resolve("PF_SetLogCallback2"));
        ASSERT_NE(set, nullptr);
        // The very library the filter library links, not a second copy.
        EXPECT_EQ(reinterpret_cast<void*>(set), reinterpret_cast<void*>(&PF_SetLogCallback2));
        set(recordSdkLine);
    }
    // The registration outlives the loader.
    g_sdkLines.clear();
    // Called directly, yet the line reaches the callback registered through the loader's pointer:
    // both act on the same library state.
    PF_Log(PF_LOG_ERROR, "after %d", 1);
    ASSERT_EQ(g_sdkLines.size(), 1u);
    EXPECT_EQ(g_sdkLines[0], "[pf_core] error: after 1");
    PF_Log(PF_LOG_DEBUG, "below the current level");
    EXPECT_EQ(g_sdkLines.size(), 1u);
    // The callback is process-wide, so it is cleared before other tests run.
    PF_SetLogCallback2(nullptr);

    VelaLibraryLoader missing(L"no_such_library.dll");
    EXPECT_FALSE(missing.isLoaded());
    // A loader that failed stays usable as an object and resolves any name to null, even one that
    // exists in another library.
    EXPECT_EQ(missing.resolve("PF_SetLogCallback2"), nullptr);
    VelaLibraryLoader empty(L"");
    EXPECT_FALSE(empty.isLoaded());
}

TEST(MediaFilterInit, NeedsAContextAndCanBeRefused) {
    g_filterLines.clear();
    mediafilter_setLogCallBack(recordFilterLine);
    // Zero means failure here. The fixture is not used because it would already have made a
    // context current.
    EXPECT_EQ(mediafilter_init(), 0);  // nothing current
    ASSERT_FALSE(g_filterLines.empty());
    EXPECT_EQ(g_filterLines.back(), "init: no current GL context");
    VelaGLContext context;
    VelaGLContext::Scoped scope(context);
    // An earlier refusal does not stick: the same process succeeds once a context is current.
    EXPECT_NE(mediafilter_init(), 0);
    setenv("MEDIAFILTER_FAIL_INIT", "1", 1);
    // Refused even after a success, so init may not return early because it has already run.
    EXPECT_EQ(mediafilter_init(), 0);
    unsetenv("MEDIAFILTER_FAIL_INIT");
    mediafilter_setLogCallBack(nullptr);
}

TEST_F(FilterChainTest, NoActiveFilterHandsTheInputBack) {
    TextureFrame f = frameAt(500);
    chain->processTexture(&f);
    EXPECT_EQ(f.textureId, input->textureId());
    // Ids start at 1, which keeps them apart from the -1 of a failed add.
    const int id = chain->addFilter(filterJson(fade, 600, 700, "{}"));
    EXPECT_EQ(id, 1);
    // Times are compared as fractions: 700.1 cut to 700, or 599.9 rounded to 600, would wrongly
    // fall inside the range.
    for (double t : {599.9, 700.1, -1.0}) {
        f = frameAt(t);
        chain->processTexture(&f);
        EXPECT_EQ(f.textureId, input->textureId()) << t;
        EXPECT_EQ(f.width, 16);
        EXPECT_EQ(f.height, 8);
        EXPECT_EQ(f.flags, -1);
    }
    // Inside the range the result is in a texture of the chain's own, never in the input.
    f = frameAt(650);
    chain->processTexture(&f);
    EXPECT_NE(f.textureId, input->textureId());
}

TEST_F(FilterChainTest, EachFilterReadsThePreviousResult) {
    // Three fades half way (progress 0.5 at 500 in [0, 1000]) halve the colour three times;
    // the third pass draws into the first pass's texture again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(chain->addFilter(filterJson(fade, 0, 1000, "{}")), i + 1);
    }
    TextureFrame f = frameAt(500);
    chain->processTexture(&f);
    std::vector<uint8_t> px = pixelOf(f.textureId, 15, 7);
    // 200 / 8 = 25, 160 / 8 = 20 and 80 / 8 = 10. The tolerance of 1 allows for rounding to 8 bits
    // after each pass.
    EXPECT_NEAR(px[0], 25, 1);
    EXPECT_NEAR(px[1], 20, 1);
    EXPECT_NEAR(px[2], 10, 1);
    // The input is left as it was.
    EXPECT_EQ(pixelOf(input->textureId(), 0, 0), (std::vector<uint8_t>{200, 160, 80, 255}));

    // pfParam numbers and booleans set uniforms; fadeIn true at progress 0.5 is the same mix,
    // a fade to white (red, green, blue 1) moves the other way.
    chain->updateFilter(
        2, filterJson(fade, 0, 1000, R"({"fadeIn":true,"red":1,"green":1,"blue":1,"x":"s"})"));
    // Id 2 is the middle filter, so its fade to white takes the first one's result and feeds the
    // third; an update keeps the filter's place in the chain.
    f = frameAt(500);
    chain->processTexture(&f);
    // Red goes 200 to 100, then half way to 255 gives 177, and half of that is 88. In another
    // order the result would differ.
    px = pixelOf(f.textureId, 0, 0);
    // (200 / 2 + 255) / 2 / 2
    EXPECT_NEAR(px[0], (200 / 2 + 255) / 2 / 2, 1);
    bool warned = false;
    for (const std::string& line : g_filterLines) {
        // A parameter of the wrong type is skipped with a warning, while the valid ones beside it
        // still apply.
        warned |= line.find("\"x\" is not a number") != std::string::npos;
    }
    EXPECT_TRUE(warned);
}

TEST_F(FilterChainTest, IdsAndBadDescriptions) {
    EXPECT_EQ(chain->addFilter("not json"), -1);
    // Valid JSON, but a description has to be an object, so an array is refused like broken text.
    EXPECT_EQ(chain->addFilter("[1,2]"), -1);
    const int a = chain->addFilter(filterJson(fade, 0, 10, "{}"));
    const int b = chain->addFilter(filterJson(fade, 0, 10, "{}"));
    EXPECT_EQ(b, a + 1);
    chain->removeFilter(a);
    chain->removeFilter(a);  // again: harmless
    chain->removeFilter(-1);
    chain->updateFilter(a, filterJson(fade, 0, 10, "{}"));              // gone: ignored
    // With a freed id handed out again, a caller still holding the old one would change somebody
    // else's filter.
    EXPECT_EQ(chain->addFilter(filterJson(fade, 0, 10, "{}")), b + 1);  // ids are not reused
    // A description that does not parse leaves the filter with its previous one.
    chain->updateFilter(b, "garbage");
    TextureFrame f = frameAt(10);  // b still fades (progress 1: black)
    chain->processTexture(&f);
    EXPECT_EQ(pixelOf(f.textureId, 3, 3)[0], 0);
}

TEST_F(FilterChainTest, WindowsStylePathsAreFound) {
    // Joins the source folder with backslashes, so the path may mix both separators.
    std::string path = sourceDir() + "\\effects\\fade";
    // An empty effect path still gets an id; the real path comes with the update below.
    const int id = chain->addFilter(filterJson("", 0, 10, "{}"));
    // The JSON writer escapes each backslash.
    std::string escaped;
    for (char c : path) {
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    chain->updateFilter(id, filterJson(escaped, 0, 10, "{}"));
    TextureFrame f = frameAt(10);
    chain->processTexture(&f);
    // A package that was not found would draw nothing and hand the input texture back.
    EXPECT_NE(f.textureId, input->textureId());
}

TEST(SdkCore, ReportsCompileAndLinkErrors) {
    VelaGLContext context;
    VelaGLContext::Scoped scope(context);
    g_sdkLines.clear();
    PF_SetLogCallback2(recordSdkLine);
    const char* vs =
        "#version 120\nattribute vec2 aPosition;\nvoid "
        "main(){gl_Position=vec4(aPosition,0.0,1.0);}\n";
    // A name's position in this array becomes its attribute location, which is why aPosition is
    // expected at 0 below.
    const char* const attributes[] = {"aPosition"};
    EXPECT_EQ(PF_BuildProgram(vs, "#version 120\nvoid main(){ oops }\n", attributes, 1, "bad"), 0u);
    ASSERT_EQ(g_sdkLines.size(), 1u);
    // rfind with position 0 tests for a prefix. The compiler's own message follows it and differs
    // between drivers, so it is not compared.
    EXPECT_EQ(g_sdkLines[0].rfind("[pf_core] error: bad: fragment shader does not compile: ", 0),
              0u)
        << g_sdkLines[0];
    // Stages without main compile but do not link.
    g_sdkLines.clear();
    EXPECT_EQ(PF_BuildProgram("#version 120\nvoid f(){}\n", "#version 120\nvoid g(){}\n", nullptr,
                              0, "nomain"),
              0u);
    ASSERT_EQ(g_sdkLines.size(), 1u);
    // Each stage compiles by itself, so the missing main is noticed at link time; again one line
    // is logged and 0 is returned.
    EXPECT_NE(g_sdkLines[0].find("nomain: program does not link: "), std::string::npos);
    const unsigned good = PF_BuildProgram(
        vs, "#version 120\nvoid main(){gl_FragColor=vec4(1.0);}\n", attributes, 1, "good");
    EXPECT_NE(good, 0u);
    EXPECT_EQ(glGetAttribLocation(good, "aPosition"), 0);
    PF_DeleteProgram(good);
    PF_SetLogCallback2(nullptr);
}

TEST_F(FilterChainTest, PackageFilesMustBeRegularAndAtMostOneMebibyte) {
    // A shader of exactly 1 MiB (padded with a comment) is read; one byte more is refused.
    std::string exact = kRedShader;
    exact += "//";
    // With a shader of n bytes, "//" makes n + 2; filling up to 1,048,575 leaves one byte for the
    // newline that ends the comment.
    exact.append((1u << 20) - exact.size() - 1, 'x');
    exact += "\n";
    ASSERT_EQ(exact.size(), 1u << 20);
    struct Case {
        const char* what;
        const char* frag;    // "fifo", "zero", "big", "exact" or "good"
        const char* params;  // "fifo", "zero", "none" or a text
        const char* reason;  // in the log line; null when the package is used
    };
    const Case cases[] = {
        {"effect.frag a FIFO", "fifo", "none", "effect.frag is not a regular file"},
        {"effect.frag links to /dev/zero", "zero", "none", "effect.frag is not a regular file"},
        {"effect.frag over 1 MiB", "big", "none", "effect.frag is larger than 1 MiB"},
        {"params.json a FIFO", "good", "fifo", "params.json is not a regular file"},
        {"params.json links to /dev/zero", "good", "zero", "params.json is not a regular file"},
        {"effect.frag of exactly 1 MiB", "exact", "{\"red\": 1.0}", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder with a new name for each case, so a package built for an earlier case
        // cannot answer for this one.
        TempPackage pkg;
        const std::string frag = c.frag;
        if (frag == "fifo") {
            pkg.fifo("effect.frag");
        } else if (frag == "zero") {
            pkg.link("effect.frag", "/dev/zero");
        } else if (frag == "big") {
            // The extra space is harmless in a shader, so the size is the one thing that can get
            // this text refused.
            pkg.write("effect.frag", exact + " ");
        } else {
            pkg.write("effect.frag", frag == "exact" ? exact : std::string(kRedShader));
        }
        const std::string params = c.params;
        if (params == "fifo") {
            pkg.fifo("params.json");
        } else if (params == "zero") {
            pkg.link("params.json", "/dev/zero");
        } else if (params != "none") {
            pkg.write("params.json", params);
        }
        g_filterLines.clear();
        // Returns at once: nothing waits for a writer or reads without end.
        const int id = chain->addFilter(filterJson(pkg.path, 0, 100, "{}"));
        // The description itself is valid, so a filter with a refused package still gets an id and
        // can be updated or removed.
        EXPECT_GT(id, 0);
        if (c.reason) {
            EXPECT_TRUE(logged("effect package " + pkg.path + ": " + c.reason +
                               "; package refused, the filter draws nothing"));
            TextureFrame f = frameAt(50);
            chain->processTexture(&f);
            EXPECT_EQ(f.textureId, input->textureId());
        } else {
            // The input's red is 200, so 255 shows that both the shader and the value from
            // params.json were used.
            EXPECT_EQ(redAt(50), 255);
        }
        chain->removeFilter(id);
    }
}

TEST_F(FilterChainTest, DeepJsonIsRefusedWithoutExhaustingTheStack) {
    // A parser that recurses once per level would need 100,000 stack frames for this.
    const int deep = 100000;
    // A description nested that deep is no description.
    for (char open : {'[', '{'}) {
        const std::string params = nested(deep, open, open == '[' ? ']' : '}', "1");
        EXPECT_EQ(chain->addFilter(filterJson(fade, 0, 10, "{\"x\":" + params + "}")), -1);
        const int id = chain->addFilter(filterJson(fade, 0, 10, "{}"));
        chain->updateFilter(id, filterJson(fade, 0, 10, "{\"x\":" + params + "}"));
        // updateFilter returns nothing, so the log is where a refusal can be seen.
        EXPECT_TRUE(logged("updateFilter: not a JSON object"));
        chain->removeFilter(id);
    }
    // params.json that deep is ignored (the package draws with its shader's own values);
    // nesting within the limit is read.
    struct Case {
        const char* what;
        std::string json;
        // Red expected in the result; 0 also marks the cases whose params.json is refused. The
        // whole file is dropped then, "red" included, and a GLSL uniform that nobody sets is 0.
        int red;
    };
    const Case cases[] = {
        {"100,000 arrays", "{\"red\":1.0,\"x\":" + nested(deep, '[', ']', "0") + "}", 0},
        {"100,000 objects", "{\"red\":1.0,\"x\":" + nested(deep, '{', '}', "0") + "}", 0},
        {"100 arrays", "{\"red\":1.0,\"x\":" + nested(100, '[', ']', "0") + "}", 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPackage pkg;
        pkg.write("effect.frag", kRedShader);
        pkg.write("params.json", c.json);
        g_filterLines.clear();
        const int id = chain->addFilter(filterJson(pkg.path, 0, 100, "{}"));
        EXPECT_GT(id, 0);
        EXPECT_EQ(redAt(50), c.red);
        EXPECT_EQ(logged("params.json is not a JSON object"), c.red == 0);
        chain->removeFilter(id);
    }
}

TEST_F(FilterChainTest, APackageIsBuiltOnceForEveryFilterThatNamesIt) {
    // The SDK core reports each build of the broken shader: one per package, not per filter.
    const std::string broken = sourceDir() + "/tests/effect/packages/broken";
    g_sdkLines.clear();
    PF_SetLogCallback2(recordSdkLine);
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(chain->addFilter(filterJson(broken, 0, 10, "{}")));
    }
    // The failed build is remembered as well: three filters name the package, one error line is
    // logged.
    EXPECT_EQ(g_sdkLines.size(), 1u);
    // Moving one filter away and back, or removing some, keeps the package built ...
    chain->updateFilter(ids[0], filterJson(fade, 0, 10, "{}"));
    chain->updateFilter(ids[0], filterJson(broken, 0, 10, "{}"));
    chain->removeFilter(ids[1]);
    chain->removeFilter(ids[2]);
    EXPECT_EQ(g_sdkLines.size(), 1u);
    // ... until no filter names it: the next one builds it again.
    chain->removeFilter(ids[0]);
    chain->addFilter(filterJson(broken, 0, 10, "{}"));
    // Nobody named the package after the last removal, so its record was dropped and this add
    // compiles the shader a second time.
    EXPECT_EQ(g_sdkLines.size(), 2u);
    PF_SetLogCallback2(nullptr);
}

TEST_F(FilterChainTest, FramesDrawExactlyTheFiltersWhoseRangeHoldsTheirTime) {
    // Ranges of every kind (shared and touching ends, empty, reversed, negative, one
    // point), edited as the chain is used: each frame's red counts the filters drawn over it.
    TempPackage pkg;
    pkg.write("effect.frag", kCountShader);
    // Black input, so red starts at 0 and ends as the number of filters drawn. At most 62 filters
    // exist at once, well below the limit of 255.
    std::vector<uint8_t> black(16 * 8 * 4, 0);
    input->setSize(16, 8, black.data());
    // A fixed seed, and the standard defines this generator's output, so every run tests the same
    // ranges.
    std::mt19937 random(7);
    struct Range {
        int id, begin, end;
    };
    std::vector<Range> ranges;
    auto add = [&](int begin, int end) {
        ranges.push_back({chain->addFilter(filterJson(pkg.path, begin, end, "{}")), begin, end});
    };
    for (int i = 0; i < 60; ++i) {
        const int begin = static_cast<int>(random() % 1000) - 100;
        // Begins lie between -100 and 899, lengths between -20 and 279. A negative length gives a
        // reversed range, which no time satisfies.
        add(begin, begin + static_cast<int>(random() % 300) - 20);
    }
    add(500, 500);
    add(-50, 1200);
    auto check = [&] {
        // Starts before the earliest begin and goes past the latest end, 1200, so frames outside
        // all ranges are checked too. The step of 10 hits the one-point range at 500.
        for (int t = -120; t <= 1220; t += 10) {
            int expected = 0;
            for (const Range& r : ranges) {
                // The plain model the chain is held to: a comparison counts as 0 or 1, with both
                // ends included.
                expected += r.begin <= t && t <= r.end;
            }
            ASSERT_EQ(redAt(t), expected) << "time " << t;
        }
        // The steps of 10 miss a begin such as 137, so the begins are probed at their exact times
        // as well.
        for (const Range& r : ranges) {  // both ends are inside
            int expected = 0;
            for (const Range& o : ranges) {
                expected += o.begin <= r.begin && r.begin <= o.end;
            }
            ASSERT_EQ(redAt(r.begin), expected) << "begin " << r.begin;
        }
    };
    check();
    for (int i = 0; i < 20; ++i) {
        // Even rounds move a range and odd rounds remove one, ten of each, with no frame drawn in
        // between: the edits must add up correctly before the next draw. `ranges` gets the same
        // changes as the chain.
        const size_t k = random() % ranges.size();
        if (i % 2) {
            chain->removeFilter(ranges[k].id);
            ranges.erase(ranges.begin() + static_cast<long>(k));
        } else {
            ranges[k].begin = static_cast<int>(random() % 1000);
            ranges[k].end = ranges[k].begin + 100;
            chain->updateFilter(ranges[k].id,
                                filterJson(pkg.path, ranges[k].begin, ranges[k].end, "{}"));
        }
    }
    // Added after the removals, so a new filter has to fit in among the edited ones before
    // everything is checked again.
    add(0, 1000);
    check();
}
