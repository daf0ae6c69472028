// velaplay's own pieces, without the component: argument parsing, the contact sheet, frame
// copies from both kinds of compositor image, and the bar-number reader.
#include <gtest/gtest.h>

#include <GL/gl.h>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <velacompositor/VelaGLContext.h>
#include <velacompositor/VelaImage.h>
#include <velacompositor/VelaWGLImage.h>

#include "ContactSheet.h"
#include "FrameCopy.h"
#include "Options.h"

using namespace velaplay;

namespace {

// A picture of the numbered-bar clips: bar k bright when bit k of n is set.
QImage barsImage(int n, int w = 320, int h = 240) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int x = 0; x < w; ++x) {
        const int bar = x * 16 / w;
        const int v = (n >> bar) & 1 ? 235 : 16;
        for (int y = 0; y < h; ++y) {
            img.setPixel(x, y, qRgb(v, v, v));
        }
    }
    return img;
}

bool parse(const QStringList& args, Options* o, QString* error = nullptr) {
    QString e;
    const bool ok = parseArguments(args, o, &e);
    if (error) {
        *error = e;
    }
    return ok;
}

}  // namespace

TEST(VelaplayOptions, ClipArguments) {
    struct Case {
        const char* arg;
        bool ok;
        const char* file;
        double start;
        double end;  // -1: not given
    };
    const Case cases[] = {
        {"a.mp4", true, "a.mp4", 0, -1},
        {"a.mp4@1.5:3", true, "a.mp4", 1.5, 3},
        {"a.mp4@:2", true, "a.mp4", 0, 2},
        {"a.mp4@2:", true, "a.mp4", 2, -1},
        {"me@home/a.mp4@0:1", true, "me@home/a.mp4", 0, 1},  // the last '@' counts
        {"me@home/a.mp4", true, "me@home/a.mp4", 0, -1},     // no range after it
        {"a.mp4@3:1", false, "", 0, 0},                      // end before start
        {"a.mp4@1:1", false, "", 0, 0},
        {"a.mp4@x:1", false, "", 0, 0},
        {"a.mp4@-1:1", false, "", 0, 0},
        {"a.mp4@0:nan", false, "", 0, 0},
        {"@0:1", false, "", 0, 0},
        // file:// URLs are percent-decoded to their path; other schemes are refused.
        {"file:///media/a%20b%23.mp4@1:2", true, "/media/a b#.mp4", 1, 2},
        {"FILE://localhost/a.mp4", true, "/a.mp4", 0, -1},
        {"file:///caf%C3%A9.mkv", true, "/caf\xc3\xa9.mkv", 0, -1},
        {"file://server/share/a.mp4", false, "", 0, 0},
        {"file:///a.mp4?x=1", false, "", 0, 0},
        {"http://example.com/a.mp4@0:1", false, "", 0, 0},
        {"rtmp://example.com/live", false, "", 0, 0},
        {"c:a.mp4", true, "c:a.mp4", 0, -1},  // no "//": a path
    };
    for (const Case& c : cases) {
        ClipSpec clip;
        QString error;
        const bool ok = parseClip(QString::fromUtf8(c.arg), &clip, &error);
        EXPECT_EQ(ok, c.ok) << c.arg << ": " << error.toStdString();
        if (ok && c.ok) {
            EXPECT_EQ(clip.file.toStdString(), c.file) << c.arg;
            EXPECT_DOUBLE_EQ(clip.start, c.start) << c.arg;
            EXPECT_DOUBLE_EQ(clip.end, c.end) << c.arg;
        } else if (!ok) {
            EXPECT_FALSE(error.isEmpty()) << c.arg;
        }
    }
}

TEST(VelaplayOptions, CommandLine) {
    Options o;
    ASSERT_TRUE(parse({"--seek", "2.5", "--step=-3", "--volume", "0.5", "--mute", "--window",
                       "x.mp4@0:2", "--frames", "out", "--sheet", "s.png", "--max-seconds", "9",
                       "y.mkv", "--effect", "fx/blur@1:2.5", "--no-drop"},
                      &o));
    EXPECT_TRUE(o.hasSeek);
    EXPECT_DOUBLE_EQ(o.seek, 2.5);
    EXPECT_EQ(o.step, -3);
    EXPECT_TRUE(o.hasVolume);
    EXPECT_EQ(o.volume, QStringLiteral("0.5"));
    EXPECT_TRUE(o.mute);
    EXPECT_TRUE(o.window);
    EXPECT_FALSE(o.dropLateFrames);
    ASSERT_EQ(o.clips.size(), 2);
    EXPECT_EQ(o.clips[0].file, QStringLiteral("x.mp4"));
    EXPECT_DOUBLE_EQ(o.clips[0].end, 2.0);
    EXPECT_FALSE(o.clips[1].hasEnd());
    ASSERT_EQ(o.effects.size(), 1);
    EXPECT_EQ(o.effects[0].path, QStringLiteral("fx/blur"));
    EXPECT_DOUBLE_EQ(o.effects[0].start, 1.0);
    EXPECT_DOUBLE_EQ(o.effects[0].end, 2.5);
    EXPECT_TRUE(o.effectsEnabled);  // an effect needs the GPU path
    EXPECT_EQ(o.framesDir, QStringLiteral("out"));
    EXPECT_EQ(o.sheetFile, QStringLiteral("s.png"));
    EXPECT_DOUBLE_EQ(o.maxSeconds, 9.0);

    Options d;
    ASSERT_TRUE(parse({"--demo", "--out", "build/demo"}, &d));
    EXPECT_TRUE(d.demo);
    EXPECT_TRUE(d.clips.isEmpty());
    EXPECT_TRUE(parse({"--help"}, &d));
    EXPECT_TRUE(d.help);
}

TEST(VelaplayOptions, CommandLineErrors) {
    const QStringList bad[] = {
        {},                                 // no clips
        {"--seek"},                         // missing value
        {"--seek", "abc", "a.mp4"},         // not a number
        {"--step", "1.5", "a.mp4"},         // not whole
        {"--volume", "-1", "a.mp4"},        // negative volume
        {"--max-seconds", "0", "a.mp4"},    // no time at all
        {"--mute=yes", "a.mp4"},            // flag with a value
        {"--frobnicate", "a.mp4"},          // unknown
        {"--effect", "fx", "a.mp4"},        // effect without range
        {"--effect", "fx@2:1", "a.mp4"},    // effect ends before it starts
        {"--demo"},                         // demo without --out
        {"--demo", "--out", "d", "a.mp4"},  // demo with files
    };
    for (const QStringList& args : bad) {
        Options o;
        QString error;
        EXPECT_FALSE(parse(args, &o, &error)) << args.join(' ').toStdString();
        EXPECT_FALSE(error.isEmpty()) << args.join(' ').toStdString();
    }
}

TEST(VelaplayContactSheet, OneCellPerIntervalWithCaptions) {
    ContactSheet sheet(0.5, 96, 72, 100);
    // 25 frames a second for 2 s, then a seek back to 0.3 s: cells at 0, 0.5, 1, 1.5 and the
    // seek target, each the first frame of its interval.
    int kept = 0;
    for (int i = 0; i < 50; ++i) {
        kept += sheet.offer(i * 0.04, barsImage(i)) ? 1 : 0;
    }
    EXPECT_EQ(kept, 4);
    EXPECT_TRUE(sheet.offer(0.3, barsImage(7)));
    EXPECT_FALSE(sheet.offer(0.34, barsImage(8)));
    EXPECT_FALSE(sheet.offer(0.5, QImage()));  // nothing to show
    EXPECT_EQ(sheet.cellCount(), 5);

    const QImage img = sheet.render();
    ASSERT_FALSE(img.isNull());
    // Five cells lay out in one row (up to six a row); each cell holds its thumbnail
    // (a 4:3 frame fills the 96x72 box) above a caption.
    EXPECT_GE(img.width(), 5 * 96);
    EXPECT_LT(img.height(), 2 * 72 + 40);
    // The first cell shows frame 0 (all bars dark), the second frame 13 (bars 0, 2, 3 bright):
    // read back from the thumbnails, scaled down.
    const int margin = 8;
    EXPECT_EQ(readBarNumber(img.copy(margin, margin, 96, 72)), 0);
    EXPECT_EQ(readBarNumber(img.copy(margin + 96 + margin, margin, 96, 72)), 13);
    // The caption band under the first cell has text in it (light pixels on the dark band).
    int light = 0;
    for (int y = margin + 72; y < margin + 72 + 22; ++y) {
        for (int x = margin; x < margin + 96; ++x) {
            light += qGray(img.pixel(x, y)) > 128 ? 1 : 0;
        }
    }
    EXPECT_GT(light, 20);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("sheet.png");
    ASSERT_TRUE(sheet.save(path));
    QImage loaded(path);
    EXPECT_EQ(loaded.size(), img.size());
}

TEST(VelaplayContactSheet, FullAndEmptySheets) {
    ContactSheet sheet(1.0, 32, 24, 3);
    for (int i = 0; i < 6; ++i) {
        sheet.offer(i, barsImage(i, 64, 48));
    }
    EXPECT_EQ(sheet.cellCount(), 3);
    EXPECT_EQ(sheet.overflow(), 3);
    ContactSheet empty;
    EXPECT_FALSE(empty.render().isNull());
}

TEST(VelaplayFrames, BarNumbers) {
    for (int n : {0, 1, 2, 37, 255, 1000, 65535}) {
        EXPECT_EQ(readBarNumber(barsImage(n)), n);
    }
    QImage grey(320, 240, QImage::Format_RGB32);
    grey.fill(qRgb(128, 128, 128));
    EXPECT_EQ(readBarNumber(grey), -1);
    EXPECT_EQ(readBarNumber(QImage()), -1);
}

TEST(VelaplayFrames, CopiesMemoryImageAsArgb) {
    VelaMemoryImage image;
    image.setSize(4, 3);
    // libyuv ARGB: bytes B, G, R, A; pixel (x, y) = (R=x*60, G=y*100, B=7).
    for (int y = 0; y < 3; ++y) {
        auto* row = reinterpret_cast<uint8_t*>(image.bits() + y * image.bitsPerLine());
        for (int x = 0; x < 4; ++x) {
            row[4 * x + 0] = 7;
            row[4 * x + 1] = static_cast<uint8_t>(y * 100);
            row[4 * x + 2] = static_cast<uint8_t>(x * 60);
            row[4 * x + 3] = 255;
        }
    }
    CopiedFrame f = copyFrame(&image);
    EXPECT_EQ(f.kind, QStringLiteral("memory"));
    ASSERT_EQ(f.image.size(), QSize(4, 3));
    // The copy owns its pixels: changing the source afterwards leaves it alone.
    image.setSize(1, 1);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(f.image.pixel(x, y) & 0xFFFFFF, qRgb(x * 60, y * 100, 7) & 0xFFFFFF);
        }
    }
    EXPECT_EQ(copyFrame(nullptr).kind, QStringLiteral("unknown"));
    VelaMemoryImage empty;
    CopiedFrame e = copyFrame(&empty);
    EXPECT_EQ(e.kind, QStringLiteral("memory"));
    EXPECT_TRUE(e.image.isNull());
}

TEST(VelaplayFrames, ReadsBackSharedGlImage) {
    VelaGLContext context;
    if (!context.isAvailable()) {
        GTEST_SKIP() << "no GL context";
    }
    std::unique_ptr<VelaWGLImage> image;
    {
        VelaGLContext::Scoped scope(context);
        image = std::make_unique<VelaWGLImage>(VelaWGLImage::SharedWithDirectX);
    }
    // RGBA rows, first row first: red on the top row, blue below.
    const int w = 8, h = 4;
    std::vector<uint8_t> rgba(w * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(y * w + x) * 4];
            p[0] = y == 0 ? 255 : 0;
            p[1] = static_cast<uint8_t>(x * 30);
            p[2] = y == 0 ? 0 : 255;
            p[3] = 255;
        }
    }
    image->setSize(w, h, rgba.data());
    CopiedFrame f = copyFrame(image.get());
    EXPECT_EQ(f.kind, QStringLiteral("gl"));
    ASSERT_EQ(f.image.size(), QSize(w, h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const QRgb expect = y == 0 ? qRgb(255, x * 30, 0) : qRgb(0, x * 30, 255);
            EXPECT_EQ(f.image.pixel(x, y) & 0xFFFFFF, expect & 0xFFFFFF) << x << "," << y;
        }
    }
    VelaGLContext::Scoped scope(context);
    image.reset();
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
