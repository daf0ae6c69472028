// The preview window on an X server of its own (a private Xvfb, so that windows of other tests
// running at the same time cannot cover it): placement, class, letter-boxing read back from
// screenshots, padded rows, resizing, minimising and the close box.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XServer.h"
#include "output/PreviewWindow.h"
#include "support/ThreadActivity.h"

using namespace output;
using namespace std::chrono_literals;

namespace {

constexpr int kScreenW = 1920;
constexpr int kScreenH = 1080;

std::string Shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
    }
    return out;
}

struct Rgb {
    int r, g, b;
};

bool Near(const Rgb& a, const Rgb& b, int tol = 24) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// The whole screen as the user sees it, through imagemagick's import.
struct Screenshot {
    std::vector<uint8_t> px;
    bool Take() {
        const std::string file =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vela_preview_" +
            std::to_string(getpid()) + ".rgb";
        xtest::Sync();
        if (std::system(("import -window root -depth 8 rgb:" + file + " 2>/dev/null").c_str()) !=
            0) {
            return false;
        }
        std::ifstream in(file, std::ios::binary);
        px.assign(std::istreambuf_iterator<char>(in), {});
        std::remove(file.c_str());
        return px.size() == static_cast<size_t>(kScreenW) * kScreenH * 3;
    }
    Rgb At(int x, int y) const {
        const uint8_t* p = &px[(static_cast<size_t>(y) * kScreenW + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // right, bottom exclusive
};

// Bounding box, in client coordinates, of the pixels of `color` inside a client area.
Box FindColor(const Screenshot& s, int ox, int oy, int cw, int ch, const Rgb& color) {
    Box b;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            const int sx = ox + x, sy = oy + y;
            if (sx < 0 || sy < 0 || sx >= kScreenW || sy >= kScreenH) {
                continue;
            }
            if (Near(s.At(sx, sy), color)) {
                b.left = std::min(b.left, x);
                b.top = std::min(b.top, y);
                b.right = std::max(b.right, x + 1);
                b.bottom = std::max(b.bottom, y + 1);
            }
        }
    }
    return b;
}

std::string ThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The engine's side: records each window event and the thread it came on.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<PreviewWindow::Event> list;
    std::vector<std::string> threads;

    PreviewWindow::EventCallback Callback() {
        return [this](const PreviewWindow::Event& e) {
            std::lock_guard<std::mutex> g(m);
            list.push_back(e);
            threads.push_back(ThreadName());
            cv.notify_all();
        };
    }
    // The time only guards against a hang.
    bool WaitFor(PreviewWindow::EventKind kind, int w, int h, std::chrono::milliseconds t = 30s) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, t, [&] {
            for (const auto& e : list) {
                if (e.kind == kind && (kind != PreviewWindow::EventKind::Resized ||
                                       (e.width == w && e.height == h))) {
                    return true;
                }
            }
            return false;
        });
    }
};

std::vector<uint8_t> SolidFrame(int w, int h, const Rgb& c) {
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < f.size(); i += 4) {
        f[i] = static_cast<uint8_t>(c.r);
        f[i + 1] = static_cast<uint8_t>(c.g);
        f[i + 2] = static_cast<uint8_t>(c.b);
        f[i + 3] = 0;  // ignored
    }
    return f;
}

// Draws, then takes screenshots until `ok` holds for one. Sync has the X server show what was
// drawn; the retries only give a fault a few seconds to show itself.
template <class F>
bool DrawAndCheck(PreviewWindow& w, F ok, Screenshot* shot) {
    w.Draw();
    w.Sync();
    for (int i = 0; i < 30; ++i) {
        if (shot->Take() && ok(*shot)) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

const Rgb kFrame{200, 40, 90};

void ExpectBox(const Box& b, const RectF& r) {
    EXPECT_NEAR(b.left, r.left, 1.0);
    EXPECT_NEAR(b.top, r.top, 1.0);
    EXPECT_NEAR(b.right, r.right, 1.0);
    EXPECT_NEAR(b.bottom, r.bottom, 1.0);
}

bool BoxIs(const Box& b, const RectF& r) {
    return std::abs(b.left - r.left) <= 1 && std::abs(b.top - r.top) <= 1 &&
           std::abs(b.right - r.right) <= 1 && std::abs(b.bottom - r.bottom) <= 1;
}

}  // namespace

TEST(ComputeDestRect, LetterBoxTable) {
    struct Case {
        uint32_t cw, ch;
        int vw, vh;
        RectF expect;
    } cases[] = {
        {1280, 720, 1920, 1080, {0, 0, 1280, 720}},
        {1280, 1000, 1920, 1080, {0, 140, 1280, 860}},
        {1000, 720, 1920, 1080, {0, 78.75f, 1000, 641.25f}},
        {1280, 720, 720, 1280, {437.5f, 0, 842.5f, 720}},
        {1280, 720, 320, 240, {160, 0, 1120, 720}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vw << "x" << c.vh << " in " << c.cw << "x" << c.ch);
        const RectF r = ComputeDestRect(c.cw, c.ch, c.vw, c.vh);
        EXPECT_FLOAT_EQ(r.left, c.expect.left);
        EXPECT_FLOAT_EQ(r.top, c.expect.top);
        EXPECT_FLOAT_EQ(r.right, c.expect.right);
        EXPECT_FLOAT_EQ(r.bottom, c.expect.bottom);
    }
}

TEST(ComputePreviewOrigin, CentredByTheWorkAreaSizeOnly) {
    struct Case {
        RectI work;
        int left, top;
    } cases[] = {
        {{0, 0, 1920, 1040}, 320, 160},
        {{0, 0, 1920, 1080}, 320, 180},
        {{100, 50, 1820, 1050}, 220, 140},  // the origin is not added
        {{0, 0, 1023, 599}, -128, -60},     // truncated toward zero, not floored
    };
    for (const Case& c : cases) {
        int left = 0, top = 0;
        ComputePreviewOrigin(c.work, &left, &top);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(top, c.top);
    }
}

TEST(PreviewWindow, PlacementClassAndTitle) {
    struct Case {
        bool setArea;
        long area[4];  // x, y, width, height
        int left, top;
    } cases[] = {
        {false, {}, 320, 180},                 // no work area: the whole screen
        {true, {0, 0, 1920, 1040}, 320, 160},  // a panel at the bottom
        {true, {100, 50, 1720, 1000}, 220, 140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "expected at " << c.left << "," << c.top);
        xtest::SetWorkArea(c.setArea ? c.area : nullptr);
        PreviewWindow w;
        Events ev;
        ASSERT_TRUE(w.Create(ev.Callback()));
        ASSERT_TRUE(w.IsWindowOpen());
        const unsigned long xid = w.NativeWindow();
        ASSERT_NE(xid, 0u);
        int x, y, cw, ch;
        ASSERT_TRUE(xtest::ClientGeometry(xid, &x, &y, &cw, &ch));
        EXPECT_EQ(cw, 1280);
        EXPECT_EQ(ch, 720);
        EXPECT_EQ(x, c.left);
        EXPECT_EQ(y, c.top);
        EXPECT_TRUE(xtest::IsMapped(xid)) << "not visible";

        const std::string id = std::to_string(xid);
        EXPECT_EQ(Shell("xprop -id " + id + " WM_CLASS"),
                  "WM_CLASS(STRING) = \"AQ_VIDEO\", \"AQ_VIDEO\"\n");
        // No title: every name property present is empty.
        const std::string names = Shell("xprop -id " + id + " _NET_WM_NAME WM_NAME");
        size_t at = 0, values = 0;
        while ((at = names.find(" = ", at)) != std::string::npos) {
            EXPECT_EQ(names.compare(at, 4, " = \n"), 0) << names;
            ++values;
            at += 3;
        }
        EXPECT_GT(values, 0u) << names;
        w.Destroy();
        EXPECT_FALSE(xtest::WindowExists(xid));
    }
    xtest::SetWorkArea(nullptr);
}

TEST(PreviewWindow, LetterBoxResizeAndMinimiseOnScreen) {
    PreviewWindow w;
    Events ev;
    ASSERT_TRUE(w.Create(ev.Callback()));
    const unsigned long xid = w.NativeWindow();
    int ox, oy, cw, ch;
    ASSERT_TRUE(xtest::ClientGeometry(xid, &ox, &oy, &cw, &ch));

    // Nothing is drawn before the first video stream.
    w.Draw();
    w.UploadFrame(SolidFrame(16, 16, kFrame).data(), 16, 16, 64);
    w.Sync();

    w.OpenVideo(1920, 1080);
    w.OpenVideo(640, 480);  // the texture is made once
    const RectF full = w.DestRect();
    EXPECT_FLOAT_EQ(full.right, 1280);
    EXPECT_FLOAT_EQ(full.bottom, 720);
    const std::vector<uint8_t> frame = SolidFrame(1920, 1080, kFrame);
    w.UploadFrame(frame.data(), 1920, 1080, 1920 * 4);
    Screenshot shot;
    Box box;
    auto at = [&](int cw2, int ch2, const RectF& r) {
        return [&, cw2, ch2, r](const Screenshot& s) {
            box = FindColor(s, ox, oy, cw2, ch2, kFrame);
            return BoxIs(box, r);
        };
    };
    EXPECT_TRUE(DrawAndCheck(w, at(1280, 720, full), &shot));
    ExpectBox(box, full);

    struct Step {
        int cw, ch;
        RectF expect;
    } steps[] = {
        {1280, 1000, {0, 140, 1280, 860}},
        {1000, 720, {0, 78.75f, 1000, 641.25f}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "client " << s.cw << "x" << s.ch);
        const RectF before = w.DestRect();
        xtest::Resize(xid, s.cw, s.ch);
        ASSERT_TRUE(ev.WaitFor(PreviewWindow::EventKind::Resized, s.cw, s.ch));
        // The layout changes when the owner passes the new size on, not before.
        EXPECT_FLOAT_EQ(w.DestRect().top, before.top);
        w.Resize(s.cw, s.ch);
        const RectF r = w.DestRect();
        EXPECT_FLOAT_EQ(r.left, s.expect.left);
        EXPECT_FLOAT_EQ(r.top, s.expect.top);
        EXPECT_FLOAT_EQ(r.right, s.expect.right);
        EXPECT_FLOAT_EQ(r.bottom, s.expect.bottom);
        EXPECT_TRUE(DrawAndCheck(w, at(s.cw, s.ch, s.expect), &shot));
        ExpectBox(box, s.expect);
        // The bars are not the frame.
        if (s.expect.top > 2) {
            EXPECT_FALSE(Near(shot.At(ox + s.cw / 2, oy + 1), kFrame));
            EXPECT_FALSE(Near(shot.At(ox + s.cw / 2, oy + s.ch - 2), kFrame));
        }
    }

    // Minimised: a zero width or height changes nothing, and the next draw keeps the layout.
    const RectF kept = w.DestRect();
    w.Resize(0, 0);
    w.Resize(0, 720);
    w.Resize(1000, 0);
    w.Resize(-5, 720);
    const RectF after = w.DestRect();
    EXPECT_EQ(std::memcmp(&kept, &after, sizeof kept), 0);
    EXPECT_TRUE(DrawAndCheck(w, at(1000, 720, kept), &shot));
    ExpectBox(box, kept);
    w.Destroy();
}

TEST(PreviewWindow, PortraitVideoIsPillarBoxed) {
    PreviewWindow w;
    Events ev;
    ASSERT_TRUE(w.Create(ev.Callback()));
    int ox, oy, cw, ch;
    ASSERT_TRUE(xtest::ClientGeometry(w.NativeWindow(), &ox, &oy, &cw, &ch));
    w.OpenVideo(720, 1280);
    const RectF expect{437.5f, 0, 842.5f, 720};
    const RectF r = w.DestRect();
    EXPECT_FLOAT_EQ(r.left, expect.left);
    EXPECT_FLOAT_EQ(r.right, expect.right);
    const std::vector<uint8_t> frame = SolidFrame(720, 1280, kFrame);
    w.UploadFrame(frame.data(), 720, 1280, 720 * 4);
    Screenshot shot;
    Box box;
    EXPECT_TRUE(DrawAndCheck(
        w,
        [&](const Screenshot& s) {
            box = FindColor(s, ox, oy, 1280, 720, kFrame);
            return BoxIs(box, expect);
        },
        &shot));
    ExpectBox(box, expect);
    EXPECT_FALSE(Near(shot.At(ox + 400, oy + 360), kFrame));
    EXPECT_FALSE(Near(shot.At(ox + 880, oy + 360), kFrame));
}

// Rows padded beyond 4 x width are copied without skew; the latest frame uploaded wins.
TEST(PreviewWindow, PaddedRowsAreDrawnWithoutSkew) {
    PreviewWindow w;
    Events ev;
    ASSERT_TRUE(w.Create(ev.Callback()));
    int ox, oy, cw, ch;
    ASSERT_TRUE(xtest::ClientGeometry(w.NativeWindow(), &ox, &oy, &cw, &ch));
    const int vw = 320, vh = 240, pad = 96, line = vw * 4 + pad;
    w.OpenVideo(vw, vh);  // drawn at (160, 0) - (1120, 720), three times the size
    const Rgb red{220, 20, 20}, blue{20, 20, 220}, green{0, 255, 0};
    std::vector<uint8_t> frame(static_cast<size_t>(line) * vh);
    for (int y = 0; y < vh; ++y) {
        for (int x = 0; x < line / 4; ++x) {
            const Rgb c = x >= vw ? green : (x < vw / 2 ? red : blue);
            uint8_t* p = &frame[static_cast<size_t>(y) * line + x * 4];
            p[0] = static_cast<uint8_t>(c.r);
            p[1] = static_cast<uint8_t>(c.g);
            p[2] = static_cast<uint8_t>(c.b);
            p[3] = 255;
        }
    }
    const std::vector<uint8_t> stale = SolidFrame(vw, vh, green);
    w.UploadFrame(stale.data(), vw, vh, vw * 4);
    w.UploadFrame(frame.data(), vw, vh, vw * 4 - 4);  // too short a line: ignored
    w.UploadFrame(frame.data(), vw, vh + 1, line);    // another size: ignored
    w.UploadFrame(frame.data(), vw, vh, line);
    Screenshot shot;
    auto unskewed = [&](const Screenshot& s) {
        for (int y = 2; y < 718; y += 6) {
            for (int x : {164, 400, 636}) {
                if (!Near(s.At(ox + x, oy + y), red)) {
                    return false;
                }
            }
            for (int x : {644, 900, 1116}) {
                if (!Near(s.At(ox + x, oy + y), blue)) {
                    return false;
                }
            }
        }
        return FindColor(s, ox, oy, 1280, 720, green).right < 0;  // no padding, no stale frame
    };
    EXPECT_TRUE(DrawAndCheck(w, unskewed, &shot));
}

// The close box destroys the window and reports it; the layer stays usable, other windows
// keep drawing, and Destroy afterwards is clean.
TEST(PreviewWindow, CloseBoxLeavesTheLayerUsable) {
    PreviewWindow a, b;
    Events evA, evB;
    ASSERT_TRUE(a.Create(evA.Callback()));
    ASSERT_TRUE(b.Create(evB.Callback()));
    a.OpenVideo(320, 240);
    b.OpenVideo(320, 240);
    const unsigned long xa = a.NativeWindow();
    xtest::SendCloseBox(xa);
    ASSERT_TRUE(evA.WaitFor(PreviewWindow::EventKind::Destroyed, 0, 0));
    EXPECT_FALSE(a.IsWindowOpen());
    xtest::Sync();
    EXPECT_FALSE(xtest::WindowExists(xa));
    {
        std::lock_guard<std::mutex> g(evA.m);
        for (const std::string& t : evA.threads) {
            EXPECT_EQ(t, "vela-preview");
        }
    }
    // Drawing into the closed window does nothing and harms nothing.
    const std::vector<uint8_t> frame = SolidFrame(320, 240, kFrame);
    a.UploadFrame(frame.data(), 320, 240, 1280);
    a.Resize(800, 600);
    a.Draw();
    a.Sync();
    EXPECT_TRUE(b.IsWindowOpen());
    int ox, oy, cw, ch;
    ASSERT_TRUE(xtest::ClientGeometry(b.NativeWindow(), &ox, &oy, &cw, &ch));
    b.UploadFrame(frame.data(), 320, 240, 1280);
    Screenshot shot;
    const RectF expect{160, 0, 1120, 720};
    EXPECT_TRUE(DrawAndCheck(
        b,
        [&](const Screenshot& s) { return BoxIs(FindColor(s, ox, oy, 1280, 720, kFrame), expect); },
        &shot));
    a.Destroy();
    a.Destroy();
    b.Destroy();
    EXPECT_FALSE(b.IsWindowOpen());
    {
        std::lock_guard<std::mutex> g(evB.m);
        EXPECT_TRUE(evB.list.empty()) << "an event after or for a Destroy the owner asked for";
    }
    // A new window after the layer's thread has ended.
    PreviewWindow c;
    Events evC;
    EXPECT_TRUE(c.Create(evC.Callback()));
    c.Destroy();
}

// Another client destroys the window, or ends the layer's whole connection to the server (as
// xkill does): the layer reports it as it reports the close box, and the process lives on.
// Frames drawn meanwhile meet the window gone; drawing afterwards does nothing; a new window
// draws again.
TEST(PreviewWindow, DestroyedFromOutsideIsReportedAsClosed) {
    struct Case {
        const char* what;
        void (*destroy)(unsigned long);
    } cases[] = {{"destroyed by another client", xtest::DestroyWindow},
                 {"its client killed", xtest::KillClient}};
    const std::vector<uint8_t> frame = SolidFrame(320, 240, kFrame);
    const RectF expect{160, 0, 1120, 720};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreviewWindow w;
        Events ev;
        ASSERT_TRUE(w.Create(ev.Callback()));
        w.OpenVideo(320, 240);
        const unsigned long xid = w.NativeWindow();
        int ox, oy, cw, ch;
        ASSERT_TRUE(xtest::ClientGeometry(xid, &ox, &oy, &cw, &ch));
        w.UploadFrame(frame.data(), 320, 240, 1280);
        Screenshot shot;
        ASSERT_TRUE(DrawAndCheck(
            w,
            [&](const Screenshot& s) {
                return BoxIs(FindColor(s, ox, oy, 1280, 720, kFrame), expect);
            },
            &shot));

        c.destroy(xid);
        // The clock goes on drawing until the window's end reaches the layer.
        for (int i = 0; i < 3000 && w.IsWindowOpen(); ++i) {
            w.UploadFrame(frame.data(), 320, 240, 1280);
            w.Draw();
            w.Sync();
        }
        ASSERT_TRUE(ev.WaitFor(PreviewWindow::EventKind::Destroyed, 0, 0));
        EXPECT_FALSE(w.IsWindowOpen());
        EXPECT_EQ(w.NativeWindow(), 0u);
        EXPECT_FALSE(xtest::WindowExists(xid));
        w.UploadFrame(frame.data(), 320, 240, 1280);
        w.Resize(800, 600);
        w.Draw();
        w.Sync();
        w.Destroy();
        w.Destroy();

        PreviewWindow again;
        Events evAgain;
        ASSERT_TRUE(again.Create(evAgain.Callback()));
        again.OpenVideo(320, 240);
        ASSERT_TRUE(xtest::ClientGeometry(again.NativeWindow(), &ox, &oy, &cw, &ch));
        again.UploadFrame(frame.data(), 320, 240, 1280);
        EXPECT_TRUE(DrawAndCheck(
            again,
            [&](const Screenshot& s) {
                return BoxIs(FindColor(s, ox, oy, 1280, 720, kFrame), expect);
            },
            &shot));
        again.Destroy();
    }
}

// A window destroyed from its own event callback.
TEST(PreviewWindow, DestroyFromTheCallback) {
    PreviewWindow w;
    std::mutex m;
    std::condition_variable cv;
    bool resized = false;
    ASSERT_TRUE(w.Create([&](const PreviewWindow::Event& e) {
        if (e.kind == PreviewWindow::EventKind::Resized) {
            w.Destroy();
            std::lock_guard<std::mutex> g(m);
            resized = true;
            cv.notify_all();
        }
    }));
    xtest::Resize(w.NativeWindow(), 640, 360);
    std::unique_lock<std::mutex> g(m);
    EXPECT_TRUE(cv.wait_for(g, 30s, [&] { return resized; }));
    EXPECT_FALSE(w.IsWindowOpen());
    g.unlock();
    PreviewWindow again;
    Events ev;
    EXPECT_TRUE(again.Create(ev.Callback()));
}

TEST(PreviewWindow, NoDisplayNoWindow) {
    const std::string display = std::getenv("DISPLAY");
    struct Case {
        const char* videoDriver;
        bool unsetDisplay;
    } cases[] = {{"offscreen", false}, {"dummy", false}, {nullptr, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.videoDriver ? c.videoDriver : "DISPLAY unset");
        if (c.videoDriver) {
            setenv("SDL_VIDEODRIVER", c.videoDriver, 1);
        }
        if (c.unsetDisplay) {
            unsetenv("DISPLAY");
        }
        PreviewWindow w;
        Events ev;
        EXPECT_FALSE(w.Create(ev.Callback()));
        EXPECT_FALSE(w.IsWindowOpen());
        w.OpenVideo(320, 240);
        w.Draw();
        w.Destroy();
        unsetenv("SDL_VIDEODRIVER");
        setenv("DISPLAY", display.c_str(), 1);
    }
    PreviewWindow w;
    Events ev;
    EXPECT_TRUE(w.Create(ev.Callback()));
}

// Runs the tests on a private Xvfb of 1920x1080 (its number chosen by the server itself).
// The layer's thread sleeps while idle, with a window and after the close box took its last
// one (SDL can only poll for events without a window), and still wakes for the next task.
TEST(PreviewWindow, ThreadSleepsWhileIdle) {
    auto previewWakes = [](const std::map<int, ThreadActivity>& delta) {
        long long wakes = 0;
        for (const auto& kv : delta) {
            if (kv.second.name == "vela-preview") {
                wakes += kv.second.switches;
            }
        }
        return wakes;
    };
    PreviewWindow w;
    Events ev;
    ASSERT_TRUE(w.Create(ev.Callback()));
    w.OpenVideo(320, 240);
    w.Sync();
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed by the user" : "open");
        if (closed) {
            xtest::SendCloseBox(w.NativeWindow());
            ASSERT_TRUE(ev.WaitFor(PreviewWindow::EventKind::Destroyed, 0, 0));
            w.Sync();
        }
        const auto before = SnapshotThreads();
        std::this_thread::sleep_for(1s);
        // A wait with a timeout wakes 10 times in this second, SDL's polling a thousand.
        EXPECT_LE(previewWakes(ThreadDelta(before, SnapshotThreads())), 2);
    }
    w.Draw();
    w.Sync();  // a task still reaches the sleeping thread
    w.Destroy();
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    unsetenv("SDL_VIDEODRIVER");
    if (!xtest::StartServer()) {
        std::fprintf(stderr, "no X server\n");
        xtest::StopServer();
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    xtest::StopServer();
    return rc;
}
