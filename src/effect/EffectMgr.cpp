#include "effect/EffectMgr.h"

#include <QGlobalStatic>
#include <QVariantMap>
#include <string>

#include "common/Json.h"
#include "common/LogLine.h"
#include "effect/ColourConvert.h"
#include "effect/EffectParams.h"
#include "effect/EffectRenderer.h"
#include "mediafilter/mediafilter.h"
#include "velacompositor/VelaCompositor.h"
#include "velacompositor/VelaWGLImage.h"
#include "win32/VelaLibraryLoader.h"

namespace {
const char* const kFile = "effect\\EffectMgr";

Q_GLOBAL_STATIC(EffectMgr, g_effectMgr)

void logMediaFilter(int level, const std::string& msg) {
    LogLine("MediaFilter", 1, kFile, __LINE__, "logMediaFilter")
        << QString("level = [%1], msg = [%2]").arg(level).arg(QString::fromStdString(msg));
}

void logPrismFilter(const char* fmtMsg, int currentLogLevel) {
    LogLine("PrismFilter", 1, kFile, __LINE__, "logPrismFilter")
        << QString("currentLogLevel = [%1], fmtMsg = [%2]")
               .arg(currentLogLevel)
               .arg(QString::fromUtf8(fmtMsg ? fmtMsg : ""));
}

using PrismLogCallback = void (*)(const char*, int);
using SetLogCallback2 = void (*)(PrismLogCallback);

EffectParams MakeParams(const char* path, int beginMs, int endMs) {
    EffectParams params;
    params.effectPath = QString::fromUtf8(path ? path : "");
    params.beginTime = beginMs;
    params.endTime = endMs;
    params.type = 1;
    params.paramText = QString::fromUtf8(VariantToJson(QVariant(QVariantMap())));
    return params;
}
}  // namespace

EffectMgr* EffectMgr::instance() {
    if (g_effectMgr.isDestroyed()) {
        return nullptr;
    }
    return g_effectMgr();
}

EffectMgr::EffectMgr() : QObject(nullptr), m_pendingFrame() {
    _initSupportState();
    LogLine("EffectMgr", 1, kFile, __LINE__, "EffectMgr::EffectMgr")
        << QString("effect mgr init m_iSupportState = [%1]").arg(m_iSupportState);
    connect(this, SIGNAL(sigProcessFrame()), this, SLOT(slotProcessFrame()));
}

EffectMgr::~EffectMgr() {
    destroyRenderer();
}

void EffectMgr::_initSupportState() {
    if (!VelaCompositor::isNoRedirectionBitmapSupported()) {
        LogLine("EffectMgr", 1, kFile, __LINE__, "EffectMgr::_initSupportState")
            << QString("isNoRedirectionBitmapSupported fail");
        return;
    }
    if (!m_context.isAvailable()) {
        LogLine("EffectMgr", 1, kFile, __LINE__, "EffectMgr::_initSupportState")
            << QString("VelaGLContext is not available");
        return;
    }
    // Images reach the host as textures shared through EGL images.
    if (!m_context.hasEglExtension("EGL_KHR_gl_texture_2D_image")) {
        LogLine("EffectMgr", 1, kFile, __LINE__, "EffectMgr::_initSupportState")
            << QString("WGLEW_NV_DX_interop fail");
        return;
    }
    mediafilter_setLogCallBack(logMediaFilter);
    VelaGLContext::Scoped scope(m_context);
    if (mediafilter_init() == 0) {
        LogLine("EffectMgr", 1, kFile, __LINE__, "EffectMgr::_initSupportState")
            << QString("corvamediafilter sdk init fail");
        return;
    }
    VelaLibraryLoader loader(L"pf_core.dll");
    if (auto set = reinterpret_cast<SetLogCallback2>(loader.resolve("PF_SetLogCallback2"))) {
        set(logPrismFilter);
    }
    m_iSupportState = 0;
}

void EffectMgr::slotCacheFrame(int64_t timeMs, const VelaAVFrameWrap& frame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pendingTime = timeMs;
    m_pendingFrame = frame;
    m_pendingNew = true;
    emit sigProcessFrame();
}

void EffectMgr::slotProcessFrame() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pendingNew = false;
    if (m_pendingTime == m_lastProcessedTime || !m_pendingFrame.GetFrame()) {
        return;
    }
    m_lastProcessedTime = m_pendingTime;
    if (isEffectActive() && m_renderer) {
        m_renderer->render(static_cast<double>(m_pendingTime), m_pendingFrame);
    } else {
        const VelaAVFrameWrap& f = m_pendingFrame;
        m_memoryImage.setSize(f.GetWidth(), f.GetHeight());
        // With the frame's own matrix and range.
        colour::FrameToArgb(f, reinterpret_cast<uint8_t*>(m_memoryImage.bits()),
                            static_cast<int>(m_memoryImage.bitsPerLine()),
                            static_cast<int>(m_memoryImage.width()),
                            static_cast<int>(m_memoryImage.height()));
    }
    m_frameReady = true;
}

void EffectMgr::slotShowFrame() {
    if (!m_frameReady) {
        // The frame to show was handed in but its processing, queued to this thread, has not
        // run yet (the show request travels another way): process it now, or a frame shown
        // while paused (a seek or step result) would never appear.
        bool fresh;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fresh = m_pendingNew;
        }
        if (fresh) {
            slotProcessFrame();
        }
    }
    if (!m_frameReady.exchange(false)) {
        return;
    }
    if (isEffectActive() && m_renderer) {
        const VelaImage* image = m_renderer->outputImage();
        if (image->width() > 0 && image->height() > 0) {
            emit sigVideoFrame(m_videoTag, image);
        } else {
            LogLine("EffectMgr", 1, kFile, __LINE__, "EffectMgr::slotShowFrame")
                << QString("show video frame fail, width = [%1], height = [%2]")
                       .arg(image->width())
                       .arg(image->height());
        }
        return;
    }
    emit sigVideoFrame(m_videoTag, &m_memoryImage);
}

void EffectMgr::SetVideoTagID(int tag) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastProcessedTime = -1;
    }
    m_videoTag = tag;
    m_frameReady = false;
    if (isEffectActive() && !m_renderer) {
        VelaGLContext::Scoped scope(m_context);
        m_renderer = new EffectRenderer(&m_context, this);
    }
}

int EffectMgr::AddEffect(const char* path, int beginMs, int endMs) {
    if (!m_renderer) {
        return -1;
    }
    return m_renderer->addFilter(MakeParams(path, beginMs, endMs));
}

void EffectMgr::UpdateEffect(int id, const char* path, int beginMs, int endMs) {
    if (m_renderer) {
        m_renderer->updateFilter(id, MakeParams(path, beginMs, endMs));
    }
}

void EffectMgr::RemoveEffect(int id) {
    if (m_renderer) {
        m_renderer->removeFilter(id);
    }
}

void EffectMgr::destroyRenderer() {
    if (!m_renderer) {
        return;
    }
    VelaGLContext::Scoped scope(m_context);
    delete m_renderer;
    m_renderer = nullptr;
}
