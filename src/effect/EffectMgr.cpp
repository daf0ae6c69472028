/*
 * Turns each player's video frames into images for its host, drawn on the GPU when effects are
 * active and converted to ARGB in memory otherwise. One manager holds the GL context, the support
 * probe and the map from owner to stage; each stage has its own frame queue and renderer. A frame
 * is queued by slotCacheFrame, becomes an image in processFrame, and leaves as sigVideoFrame from
 * slotShowFrame. SetVideoTagID has to come before the first effect, because it builds the
 * renderer.
 */
#include "effect/EffectMgr.h"

#include <QFile>
#include <QGlobalStatic>
#include <QVariantMap>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/Json.h"
#include "common/Log.h"
#include "effect/ColourConvert.h"
#include "effect/EffectParams.h"
#include "effect/EffectRenderer.h"
#include "mediafilter/mediafilter.h"
#include "platform/AddressSpace.h"
#include "velacompositor/VelaCompositor.h"
#include "velacompositor/VelaWGLImage.h"
#include "win32/VelaLibraryLoader.h"

namespace {
const char* const kFile = "effect/EffectMgr";

Q_GLOBAL_STATIC(EffectMgr, g_effectMgr)

void logMediaFilter(int level, const std::string& msg) {
    const vela::LogSeverity severity = level <= MEDIAFILTER_LOG_WARNING ? vela::LogSeverity::Warning
                                       : level == MEDIAFILTER_LOG_INFO  ? vela::LogSeverity::Info
                                                                        : vela::LogSeverity::Debug;
    vela::Log(severity, "MediaFilter", kFile, __LINE__, "logMediaFilter",
              QString("level = [%1], msg = [%2]").arg(level).arg(QString::fromStdString(msg)));
}

// The shader library passes on its warnings and errors (its level starts at warnings).
void logPrismFilter(const char* fmtMsg, int currentLogLevel) {
    vela::Log(vela::LogSeverity::Warning, "PrismFilter", kFile, __LINE__, "logPrismFilter",
              QString("currentLogLevel = [%1], fmtMsg = [%2]")
                  .arg(currentLogLevel)
                  .arg(QString::fromUtf8(fmtMsg ? fmtMsg : "")));
}

using PrismLogCallback = void (*)(const char*, int);
using SetLogCallback2 = int (*)(PrismLogCallback);

EffectParams MakeParams(const char* path, int beginMs, int endMs) {
    EffectParams params;
    params.effectPath = QFile::decodeName(path ? path : "");  // a file name, locally encoded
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

EffectStage* EffectMgr::stageOf(const void* owner) {
    EffectMgr* manager = instance();
    return manager ? manager->stage(owner) : nullptr;
}

EffectMgr::EffectMgr() : QObject(nullptr) {}

namespace {
// The address space the GL context's set-up may need: llvmpipe's compiler (LLVM) and its first
// buffers. Mesa does not survive an allocation failing inside it.
constexpr size_t kContextRoomBytes = size_t{256} << 20;
}  // namespace

void EffectMgr::PrepareProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!platform::AddressSpaceLimited() || std::getenv("LP_NUM_THREADS")) {
            return;
        }
        // Each of llvmpipe's threads (one per core by default) reserves a stack and a heap
        // arena, about 60 MB of address space: one thread per GiB of the limit, none below it
        // (it then draws on the calling thread).
        const size_t perThread = size_t{1} << 30;
        // hardware_concurrency may return 0, hence the floor of one. With 8 cores, a limit of 3.5
        // GiB divides to 3 and gives 3 threads; 512 MiB divides to 0.
        const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
        const int threads =
            std::min(cores, static_cast<int>(platform::AddressSpaceLimit() / perThread));
        // The driver reads this from the environment, so it must be set before a GL context is
        // made.
        setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 0);
    });
}

EffectMgr::~EffectMgr() {
    // Each stage's renderer goes while the context still exists.
    std::map<const void*, std::unique_ptr<EffectStage>> stages;
    {
        // The map is emptied under the lock, but the stages die after its release, since their
        // destructors do GL work through this manager's context.
        std::lock_guard<std::mutex> lock(m_stagesLock);
        stages.swap(m_stages);
    }
    stages.clear();
}

EffectStage* EffectMgr::attach(const void* owner, bool effectEnabled) {
    std::lock_guard<std::mutex> lock(m_stagesLock);
    // A new owner gets an empty slot, filled below; a repeated attach keeps the stage and changes
    // only its enabled flag. The map owns the stage, so the returned pointer lasts until detach.
    std::unique_ptr<EffectStage>& slot = m_stages[owner];
    if (!slot) {
        slot = std::make_unique<EffectStage>(this);
        // A QObject starts on the thread that creates it and can only be moved from there. Without
        // the move, frame requests would be delivered to the caller's thread.
        if (slot->thread() != thread()) {
            slot->moveToThread(thread());
        }
    }
    slot->setEffectEnabled(effectEnabled);
    return slot.get();
}

EffectStage* EffectMgr::stage(const void* owner) const {
    std::lock_guard<std::mutex> lock(m_stagesLock);
    auto it = m_stages.find(owner);
    return it == m_stages.end() ? nullptr : it->second.get();
}

void EffectMgr::detach(const void* owner) {
    std::unique_ptr<EffectStage> stage;
    {
        std::lock_guard<std::mutex> lock(m_stagesLock);
        auto it = m_stages.find(owner);
        if (it == m_stages.end()) {
            return;
        }
        stage = std::move(it->second);
        m_stages.erase(it);
    }
    stage.reset();  // outside the lock: the renderer's teardown does GL work
}

int EffectMgr::getSupportState() {
    std::call_once(m_probeOnce, [this] {
        _initSupportState();
        vela::Log(vela::LogSeverity::Info, "EffectMgr", kFile, __LINE__, "EffectMgr::EffectMgr",
                  QString("effect mgr init m_iSupportState = [%1]").arg(m_iSupportState.load()));
    });
    return m_iSupportState;
}

// Each failed check returns with m_iSupportState still at its initial 1. The context can exist
// even then, so a non-null context() does not mean that effects are supported.
void EffectMgr::_initSupportState() {
    if (!platform::AddressSpaceRoom(kContextRoomBytes)) {
        vela::Log(vela::LogSeverity::Warning, "EffectMgr", kFile, __LINE__,
                  "EffectMgr::_initSupportState",
                  QString("too little address space left for a GL context"));
        return;
    }
    if (!VelaCompositor::isNoRedirectionBitmapSupported()) {
        vela::Log(vela::LogSeverity::Info, "EffectMgr", kFile, __LINE__,
                  "EffectMgr::_initSupportState", QString("isNoRedirectionBitmapSupported fail"));
        return;
    }
    m_context = std::make_unique<VelaGLContext>();
    if (!m_context->isAvailable()) {
        vela::Log(vela::LogSeverity::Info, "EffectMgr", kFile, __LINE__,
                  "EffectMgr::_initSupportState", QString("VelaGLContext is not available"));
        return;
    }
    // Images reach the host as textures shared through EGL images.
    if (!m_context->hasEglExtension("EGL_KHR_gl_texture_2D_image")) {
        vela::Log(vela::LogSeverity::Info, "EffectMgr", kFile, __LINE__,
                  "EffectMgr::_initSupportState", QString("WGLEW_NV_DX_interop fail"));
        return;
    }
    mediafilter_setLogCallBack(logMediaFilter);
    VelaGLContext::Scoped scope(*m_context);
    // Zero means failure for this call, the opposite of m_iSupportState, where zero means
    // supported.
    if (mediafilter_init() == 0) {
        vela::Log(vela::LogSeverity::Info, "EffectMgr", kFile, __LINE__,
                  "EffectMgr::_initSupportState", QString("corvamediafilter sdk init fail"));
        return;
    }
    VelaLibraryLoader loader(L"pf_core.dll");
    if (auto set = reinterpret_cast<SetLogCallback2>(loader.resolve("PF_SetLogCallback2"))) {
        set(logPrismFilter);
    }
    m_iSupportState = 0;
}

// EffectStage --------------------------------------------------------------------------------

EffectStage::EffectStage(EffectMgr* manager) : QObject(nullptr), m_manager(manager) {
    connect(this, SIGNAL(sigProcessFrame()), this, SLOT(slotProcessFrame()));
}

EffectStage::~EffectStage() {
    destroyRenderer();
}

bool EffectStage::isEffectActive() const {
    // The flag is tested first, so a stage with effects disabled does not set off the probe.
    return m_enabled && m_manager->getSupportState() == 0;
}

void EffectStage::slotCacheFrame(int64_t timeMs, const VelaAVFrameWrap& frame) {
    {
        // The lock ends before the emit: on the stage's own thread the slot runs inside it, and
        // takePending locks this same non-recursive mutex, which would deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push_back({timeMs, frame});
        // A dropped frame leaves its request behind. If nine frames arrive before any request
        // runs, the first is lost, eight requests process the rest, and the ninth finds nothing
        // waiting.
        if (m_pending.size() > kMaxPending) {
            m_pending.pop_front();
        }
    }
    // Queued to the manager's thread when handed in from another one.
    emit sigProcessFrame();
}

bool EffectStage::takePending(Pending* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pending.empty()) {
        return false;
    }
    *out = std::move(m_pending.front());
    m_pending.pop_front();
    return true;
}

void EffectStage::slotProcessFrame() {
    Pending pending;
    if (takePending(&pending)) {
        processFrame(pending);
    }
}

void EffectStage::processFrame(const Pending& pending) {
    // A frame of the time processed last was already processed.
    if (pending.timeMs == m_lastProcessedTime || !pending.frame.GetFrame()) {
        return;
    }
    m_lastProcessedTime = pending.timeMs;
    // The renderer stays allocated when effects are switched off, so both conditions count; frames
    // then take the CPU branch until effects are switched on again.
    if (m_renderer && isEffectActive()) {
        m_renderer->render(static_cast<double>(pending.timeMs), pending.frame);
    } else {
        const VelaAVFrameWrap& f = pending.frame;
        m_memoryImage.setSize(f.GetWidth(), f.GetHeight());
        // With the frame's own matrix and range.
        colour::FrameToArgb(f, reinterpret_cast<uint8_t*>(m_memoryImage.bits()),
                            static_cast<int>(m_memoryImage.bitsPerLine()),
                            static_cast<int>(m_memoryImage.width()),
                            static_cast<int>(m_memoryImage.height()));
    }
    m_frameReady = true;
}

void EffectStage::slotShowFrame() {
    if (!m_frameReady) {
        // The frame to show was handed in but its processing request has not run yet (a show
        // request that came another way, outside this thread's event queue): process it now,
        // or a frame shown while paused (a seek or step result) would never appear.
        Pending pending;
        // The request posted for this frame is still to come; it will take the next waiting frame
        // or find the queue empty.
        if (takePending(&pending)) {
            processFrame(pending);
        }
    }
    if (!m_frameReady) {
        return;
    }
    // Cleared before the signal goes out, so a processed frame is shown at most once, even if a
    // receiver asks for another show while handling it.
    m_frameReady = false;
    if (m_renderer && isEffectActive()) {
        const VelaImage* image = m_renderer->outputImage();
        // render can return without drawing, for want of planes or address space, so the output
        // may not have a size yet.
        if (image->width() > 0 && image->height() > 0) {
            emit sigVideoFrame(m_videoTag, image);
        } else {
            vela::Log(vela::LogSeverity::Warning, "EffectMgr", kFile, __LINE__,
                      "EffectMgr::slotShowFrame",
                      QString("show video frame fail, width = [%1], height = [%2]")
                          .arg(image->width())
                          .arg(image->height()));
        }
        return;
    }
    // The pointer is to the stage's own image, which later frames overwrite, so a receiver has to
    // use or copy the pixels during the signal.
    emit sigVideoFrame(m_videoTag, &m_memoryImage);
}

void EffectStage::SetVideoTagID(int tag) {
    // Forgetting the last time lets a frame of the same time be processed again for the new tag.
    // Frames still waiting are kept.
    m_lastProcessedTime = kNoFrame;
    m_videoTag = tag;
    m_frameReady = false;
    // isEffectActive runs the probe if needed, so the context exists before it is dereferenced
    // below. A later tag reuses the renderer and its effects.
    if (isEffectActive() && !m_renderer) {
        VelaGLContext::Scoped scope(*m_manager->context());
        m_renderer = new EffectRenderer(m_manager->context(), this);
    }
}

int EffectStage::AddEffect(const char* path, int beginMs, int endMs) {
    if (!m_renderer) {
        return -1;
    }
    return m_renderer->addFilter(MakeParams(path, beginMs, endMs));
}

void EffectStage::UpdateEffect(int id, const char* path, int beginMs, int endMs) {
    if (m_renderer) {
        m_renderer->updateFilter(id, MakeParams(path, beginMs, endMs));
    }
}

void EffectStage::RemoveEffect(int id) {
    if (m_renderer) {
        m_renderer->removeFilter(id);
    }
}

void EffectStage::destroyRenderer() {
    if (!m_renderer) {
        return;
    }
    VelaGLContext::Scoped scope(*m_manager->context());
    // As a QObject child the renderer would go with the stage anyway, but deleting it here keeps
    // its teardown inside the context scope. Frames then take the CPU path until SetVideoTagID
    // builds another.
    delete m_renderer;
    m_renderer = nullptr;
}
