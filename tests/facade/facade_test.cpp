// The exported facade as a host sees it: exports, meta-object, argument parsing, lifecycle.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "VelaPlayer.h"

namespace {

std::string LibraryPath() {
    const char* dir = std::getenv("VELA_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/lib/libVelaPlayer.so";
}

struct Row {
    const char* kind;
    const char* name;
    const char* result;
    std::vector<const char*> types;
    std::vector<const char*> names;
};

const std::vector<Row>& Table() {
    static const std::vector<Row> rows = {
        {"signal",
         "sigLoadMetaData",
         "void",
         {"int", "int", "int"},
         {"codec", "videoWidth", "videoHeight"}},
        {"signal", "sigPlay", "void", {}, {}},
        {"signal", "sigPause", "void", {"QString"}, {"currentTime"}},
        {"signal",
         "sigTimeUpdate",
         "void",
         {"int", "QString", "QString"},
         {"videoIndex", "currentTime", "totalCurrentTime"}},
        {"signal",
         "sigSeekTimeUpdate",
         "void",
         {"bool", "int", "QString", "QString"},
         {"seek", "videoIndex", "currentTime", "totalCurrentTime"}},
        {"signal", "sigAudioTime", "void", {"QString"}, {"time"}},
        {"signal", "sigVideoFrame", "void", {"int", "const VelaImage*"}, {"id", "frame"}},
        {"signal", "sigShowFrame", "void", {}, {}},
        {"signal", "sigCacheFrame", "void", {"int64_t", "VelaAVFrameWrap"}, {"", "frame"}},
        {"slot", "onWindowDestory", "void", {}, {}},
        {"method", "Release", "void", {}, {}},
        {"method", "GetDuration", "double", {}, {}},
        {"method", "GetVideoWidth", "int", {}, {}},
        {"method", "GetVideoHeight", "int", {}, {}},
        {"method", "GetPaused", "bool", {}, {}},
        {"method", "GetCurrentTime", "double", {}, {}},
        {"method", "SetCurrentTime", "void", {"QString"}, {"time"}},
        {"method", "SetTotalProgress", "void", {"QString"}, {"time"}},
        {"method", "GoVideoTime", "void", {"int", "QString"}, {"index", "time"}},
        {"method", "GoPrevFrame", "void", {}, {}},
        {"method", "GoNextFrame", "void", {}, {}},
        {"method", "GetMuted", "bool", {}, {}},
        {"method", "SetMuted", "void", {"bool"}, {"muted"}},
        {"method", "GetVolume", "float", {}, {}},
        {"method", "SetVolume", "void", {"QString"}, {"volume"}},
        {"method",
         "AppendVideo",
         "bool",
         {"QString", "QString", "QString"},
         {"file", "startTime", "endTime"}},
        {"method",
         "InsertVideo",
         "bool",
         {"int", "QString", "QString", "QString"},
         {"index", "file", "startTime", "endTime"}},
        {"method", "RemoveVideo", "bool", {"int"}, {"index"}},
        {"method", "SwapVideo", "void", {"int", "int"}, {"oldIndex", "newIndex"}},
        {"method", "SplitVideo", "void", {"int", "QString"}, {"index", "time"}},
        {"method", "MergeVideo", "void", {"int"}, {"index"}},
        {"method", "Play", "void", {}, {}},
        {"method", "Pause", "void", {}, {}},
        {"method", "SetVideoTagID", "void", {"int"}, {"id"}},
        {"method",
         "AddEffect",
         "int",
         {"QString", "QString", "QString"},
         {"path", "startTime", "endTime"}},
        {"method", "RemoveEffect", "void", {"int"}, {"id"}},
        {"method",
         "UpdateEffect",
         "void",
         {"int", "QString", "QString", "QString"},
         {"id", "path", "startTime", "endTime"}},
        {"method", "getSuppoortEffectState", "int", {}, {}},
        {"method", "getPlayerInfo", "QString", {}, {}},
    };
    return rows;
}

const char* KindOf(const QMetaMethod& m) {
    switch (m.methodType()) {
        case QMetaMethod::Signal:
            return "signal";
        case QMetaMethod::Slot:
            return "slot";
        case QMetaMethod::Method:
            return "method";
        default:
            return "constructor";
    }
}

}  // namespace

TEST(Facade, MetaObjectMatchesTheTableRowByRow) {
    const QMetaObject& mo = VelaPlayer::staticMetaObject;
    EXPECT_STREQ(mo.className(), "VelaPlayer");
    const int offset = mo.methodOffset();
    ASSERT_EQ(mo.methodCount() - offset, static_cast<int>(Table().size()));
    for (size_t i = 0; i < Table().size(); ++i) {
        const Row& r = Table()[i];
        const QMetaMethod m = mo.method(offset + static_cast<int>(i));
        SCOPED_TRACE(testing::Message() << "index " << i << " " << r.name);
        EXPECT_STREQ(KindOf(m), r.kind);
        EXPECT_EQ(m.name().toStdString(), r.name);
        EXPECT_STREQ(m.typeName(), r.result);
        EXPECT_EQ(m.access(), QMetaMethod::Public);
        ASSERT_EQ(m.parameterCount(), static_cast<int>(r.types.size()));
        const QList<QByteArray> types = m.parameterTypes();
        const QList<QByteArray> names = m.parameterNames();
        for (size_t p = 0; p < r.types.size(); ++p) {
            EXPECT_EQ(types[static_cast<int>(p)].toStdString(), r.types[p]);
            EXPECT_EQ(names[static_cast<int>(p)].toStdString(), r.names[p]);
        }
    }
}

TEST(Facade, ExportsOnlyItsPublicSurface) {
    const std::string cmd = "nm -D --defined-only " + LibraryPath();
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096];
    std::vector<std::string> foreign;
    bool sawCreate = false;
    while (fgets(line, sizeof line, pipe)) {
        std::string s(line);
        const std::string sym = s.substr(s.rfind(' ') + 1, s.size() - s.rfind(' ') - 2);
        if (sym == "CreateVideo") {
            sawCreate = true;
        }
        if (sym == "CreateVideo" || sym == "Release" || sym == "Run" ||
            sym.find("10VelaPlayer") != std::string::npos || sym.rfind("_init", 0) == 0 ||
            sym.rfind("_fini", 0) == 0 || sym.rfind("__", 0) == 0 || sym.rfind("_edata", 0) == 0 ||
            sym.rfind("_end", 0) == 0) {
            continue;
        }
        foreign.push_back(sym);
    }
    pclose(pipe);
    EXPECT_TRUE(sawCreate);
    EXPECT_TRUE(foreign.empty()) << foreign.size() << " others, first " << foreign.front();

    void* lib = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(dlsym(lib, "CreateVideo"), nullptr);
    EXPECT_NE(dlsym(lib, "Release"), nullptr);
    EXPECT_NE(dlsym(lib, "Run"), nullptr);
    dlclose(lib);
}

TEST(Facade, CastsAndArgumentParsing) {
    VelaPlayer* p = CreateVideo(false, false, false, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->qt_metacast("VelaPlayer"), static_cast<void*>(p));
    EXPECT_EQ(p->qt_metacast("IPlayerCallback"),
              static_cast<void*>(static_cast<IPlayerCallback*>(p)));
    EXPECT_EQ(p->qt_metacast("QObject"), static_cast<void*>(static_cast<QObject*>(p)));
    EXPECT_EQ(p->qt_metacast("Other"), nullptr);

    p->SetVolume("abc");
    EXPECT_EQ(p->GetVolume(), 0.0f);
    p->SetVolume("2.5");
    EXPECT_EQ(p->GetVolume(), 2.5f);
    p->SetMuted(true);
    EXPECT_TRUE(p->GetMuted());
    EXPECT_EQ(p->getPlayerInfo().toStdString(),
              R"({"isAppendVideo":false,"isCacheFrameOK":true,"isGetCacheFrame":false})");
    EXPECT_EQ(p->AddEffect("fx", "1", "2"), -1);
    EXPECT_TRUE(p->GetPaused());
    EXPECT_DOUBLE_EQ(p->GetDuration(), 0);
    ::Release();  // the exported function destroys nothing
    ::Run();
    EXPECT_TRUE(p->GetPaused());
    p->Release();
}

TEST(Facade, CreateAndReleaseRepeatedlyAndSideBySide) {
    for (int i = 0; i < 100; ++i) {
        CreateVideo(false, false, false, false)->Release();
    }
    std::vector<VelaPlayer*> players;
    for (int i = 0; i < 4; ++i) {
        players.push_back(CreateVideo(false, false, i % 2 == 0, false));
    }
    for (VelaPlayer* p : players) {
        p->Release();
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
