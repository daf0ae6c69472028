// A Qt Widgets host built out of tree against an installed component, as an editor links it: it
// plays the first second of a clip into a monitor widget and succeeds once a frame, a decoded
// frame (sigCacheFrame, read through the frame type's accessors, each of which must link) and a
// time update have arrived. Built for Qt 5 or Qt 6 (VELA_HOST_LIBRARY names the component of
// that major, libVelaPlayer.so or libVelaPlayerQt6.so).
//
//   host CLIP PREFIX [--gpu EFFECT]
//
// CPU path by default: the frame must be a memory image whose bars read as a frame number.
// With --gpu the effect stage is on (video tag set first) and the broken effect package EFFECT
// is added: the frame must be a GL image, and the shader library's compiler message must reach
// the log file named by CORVABASE_LOG, which proves that the component's loader found the
// shader library by name and registered its log callback. Every library of the component the
// process maps must come from PREFIX, and no Qt of the other major may be mapped.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "../../support/FrameNumber.h"
#include "VelaPlayer.h"
#include "velacompositor/VelaImage.h"
#include "velacompositor/VelaWGLImage.h"

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "host: %s\n", what);
    return 1;
}

// The component of the Qt major this host is built with.
#ifndef VELA_HOST_LIBRARY
#if QT_VERSION_MAJOR >= 6
#define VELA_HOST_LIBRARY "libVelaPlayerQt6.so"
#else
#define VELA_HOST_LIBRARY "libVelaPlayer.so"
#endif
#endif

// The component's libraries mapped into the process, each with the file it came from.
bool librariesFrom(const QByteArray& prefix) {
    static const char* const names[] = {VELA_HOST_LIBRARY,      "libcorvabase.so",
                                        "libwin32.so",          "libpf_core.so",
                                        "libvelacompositor.so", "libmediafilter.so"};
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QList<QByteArray> lines = maps.readAll().split('\n');
    bool ok = true;
    // The component of the other Qt major would bring that Qt along.
    const QByteArray otherQt = QT_VERSION_MAJOR == 5 ? "libQt6Core.so" : "libQt5Core.so";
    for (const QByteArray& line : lines) {
        if (line.contains(otherQt)) {
            std::fprintf(stderr, "host: %s is mapped\n", otherQt.constData());
            ok = false;
            break;
        }
    }
    for (const char* name : names) {
        bool seen = false;
        for (const QByteArray& line : lines) {
            const int at = line.indexOf('/');
            if (at < 0 || !line.contains(name)) {
                continue;
            }
            const QByteArray file = line.mid(at);
            seen = true;
            if (!file.startsWith(prefix + '/')) {
                std::fprintf(stderr, "host: %s mapped from %s\n", name, file.constData());
                ok = false;
            }
        }
        if (!seen) {
            std::fprintf(stderr, "host: %s is not mapped\n", name);
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool gpu = argc == 5 && std::strcmp(argv[3], "--gpu") == 0;
    if (argc != 3 && !gpu) {
        std::fprintf(stderr, "usage: host CLIP PREFIX [--gpu EFFECT]\n");
        return 2;
    }

    VelaPlayer* player = CreateVideo(false, false, true, gpu);
    if (!player) {
        return fail("CreateVideo returned null");
    }
    if (gpu) {
        if (player->getSuppoortEffectState() != 0) {
            player->Release();
            return fail("the effect stage reports no GPU support");
        }
        player->SetVideoTagID(7);
        if (player->AddEffect(QString::fromLocal8Bit(argv[4]), "0", "1") < 0) {
            player->Release();
            return fail("AddEffect refused the package");
        }
    }

    // The frame type links whole: both constructors and every accessor.
    const VelaAVFrameWrap made(16, 8, 0);  // 0: AV_PIX_FMT_YUV420P
    const VelaAVFrameWrap blank(VelaAVFrameWrap::kBlankFrame);
    if (made.GetWidth() != 16 || made.GetHeight() != 8 || made.GetFormat() != 0 ||
        !made.GetData(0) || made.GetLineSize(0) < 16 || !blank.GetFrame() ||
        blank.GetFormat() != -1) {
        player->Release();
        return fail("the frame type does not hold what it was made with");
    }

    // The editor's monitor: CPU frames are shown in it.
    QLabel monitor;
    monitor.resize(320, 240);
    monitor.show();

    bool frame = false;
    bool timeUpdate = false;
    std::atomic<bool> decoded{false};
    std::mutex keptLock;
    VelaAVFrameWrap kept;  // a copy outlives the signal
    // The decoded picture comes on the player's own threads, ahead of its moment; a receiver
    // there reads it (or copies it) and returns at once.
    QObject::connect(
        player, &VelaPlayer::sigCacheFrame, &app,
        [&](int64_t, const VelaAVFrameWrap& f) {
            if (!f.GetFrame() || f.GetFormat() != 0 || f.GetWidth() != 320 ||
                f.GetHeight() != 240) {
                return;
            }
            const uint8_t* row = f.GetData(0) + static_cast<size_t>(f.GetHeight() / 2) *
                                                    static_cast<size_t>(f.GetLineSize(0));
            if (FrameNumberFromLuma(row, f.GetWidth()) >= 0) {
                std::lock_guard<std::mutex> lock(keptLock);
                kept = f;
                decoded = true;
            }
        },
        Qt::DirectConnection);
    auto check = [&] {
        if (frame && timeUpdate && decoded) {
            app.exit(0);
        }
    };
    // The image lives only while the signal runs: look at it here, on the creating thread.
    QObject::connect(
        player, &VelaPlayer::sigVideoFrame, &app,
        [&](int id, const VelaImage* image) {
            if (gpu) {
                const auto* gl = dynamic_cast<const VelaWGLImage*>(image);
                frame = id == 7 && gl && gl->textureId() != 0 && gl->width() == 320;
            } else if (const auto* mem = dynamic_cast<const VelaMemoryImage*>(image)) {
                const auto* row = reinterpret_cast<const uint8_t*>(mem->bits()) +
                                  static_cast<size_t>(mem->height() / 2) * mem->bitsPerLine();
                frame = mem->bits() && FrameNumberFromRgba(row, int(mem->width())) >= 0;
                const QImage picture(reinterpret_cast<const uchar*>(mem->bits()), int(mem->width()),
                                     int(mem->height()), int(mem->bitsPerLine()),
                                     QImage::Format_RGBA8888);
                monitor.setPixmap(QPixmap::fromImage(picture.copy()));
            }
            check();
        },
        Qt::DirectConnection);
    // Emitted on the clock's thread; queued to this one.
    QObject::connect(player, &VelaPlayer::sigTimeUpdate, &app,
                     [&](int index, const QString&, const QString& total) {
                         timeUpdate = timeUpdate || (index == 0 && total.toDouble() > 0);
                         check();
                     });
    QTimer::singleShot(60000, &app, [&] { app.exit(3); });

    player->AppendVideo(QString::fromLocal8Bit(argv[1]), "0", "1");
    const int rc = app.exec();
    const bool fromPrefix = librariesFrom(QFile::encodeName(QString::fromLocal8Bit(argv[2])));
    player->Release();
    if (rc != 0) {
        return fail(!frame     ? "no frame came"
                    : !decoded ? "no decoded frame came"
                               : "no time update came");
    }
    {
        std::lock_guard<std::mutex> lock(keptLock);
        if (kept.GetWidth() != 320) {
            return fail("the kept decoded frame lost its picture");
        }
    }
    if (!fromPrefix) {
        return fail("a library of the component came from outside the prefix");
    }
    if (gpu) {
        QFile log(QString::fromLocal8Bit(qgetenv("CORVABASE_LOG")));
        if (!log.open(QIODevice::ReadOnly) || !log.readAll().contains("PrismFilter")) {
            return fail("the shader library's message is not in the log");
        }
    }
    std::printf("host: frame, decoded frame and time update received (%s path, Qt %s)\n",
                gpu ? "GPU" : "CPU", qVersion());
    return 0;
}
