#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "common/VelaAVFrameWrap.h"
#include "velacompositor/VelaGLContext.h"
#include "velacompositor/VelaImage.h"

class EffectMgr;
class EffectRenderer;

// One player's effect stage: turns every frame that player shows into an image, on the GPU
// through its own effect renderer when effects are supported, enabled and a video tag is set,
// else on the CPU (YUV 4:2:0 to ARGB), and hands it to that player's host with sigVideoFrame.
// Its frames, effects, tag and renderer are its own; only the GL context is shared.
//
// Each frame handed in posts its own processing request, and each request processes the
// oldest frame waiting, so frames are processed in the order they came. The engine posts a
// frame's show request after the frame and before the next one, so a show finds its own frame
// processed even when this thread runs late; a show shows the frame processed last.
//
// Threads: slotCacheFrame runs on the engine thread that emits the frame; everything else
// (slots, effect operations, the renderer) runs on the manager's thread, where the stage lives.
class EffectStage : public QObject {
    Q_OBJECT

public:
    explicit EffectStage(EffectMgr* manager);
    ~EffectStage() override;

    void setEffectEnabled(bool enabled) { m_enabled = enabled; }
    // Enabled and supported; asks the manager's support probe when it has not run yet.
    bool isEffectActive() const;

    void SetVideoTagID(int tag);
    int AddEffect(const char* path, int beginMs, int endMs);
    void UpdateEffect(int id, const char* path, int beginMs, int endMs);
    void RemoveEffect(int id);
    void destroyRenderer();
    // The programme time (ms) of the frame that sigVideoFrame carries; read on the manager's
    // thread while the signal is emitted.
    int64_t shownTimeMs() const { return m_lastProcessedTime; }

signals:
    void sigVideoFrame(int id, const VelaImage* frame);
    void sigProcessFrame();

public slots:
    void slotShowFrame();
    void slotCacheFrame(int64_t timeMs, const VelaAVFrameWrap& frame);
    void slotProcessFrame();

private:
    // No frame processed since the start or the last tag: the next one is processed whatever
    // its time (a frame's time may be 0 or even negative).
    static constexpr int64_t kNoFrame = INT64_MIN;
    // Frames handed in whose processing has not run yet, at most: a host thread that falls
    // further behind loses the oldest.
    static constexpr size_t kMaxPending = 8;

    struct Pending {
        int64_t timeMs = 0;
        VelaAVFrameWrap frame;
    };
    bool takePending(Pending* out);
    void processFrame(const Pending& pending);

    EffectMgr* const m_manager;
    VelaMemoryImage m_memoryImage;           // manager thread
    EffectRenderer* m_renderer = nullptr;    // manager thread
    int64_t m_lastProcessedTime = kNoFrame;  // manager thread
    bool m_frameReady = false;               // manager thread: an image waits to be shown
    std::atomic<bool> m_enabled{true};       // any thread
    std::atomic<int> m_videoTag{0};          // any thread
    std::deque<Pending> m_pending;           // m_mutex: oldest first
    std::mutex m_mutex;  // a std::mutex, so thread checkers see the ordering it gives
};

// The process-wide effect manager: the GL context that every stage draws with, the support
// probe (run once, on first need), and one stage per player, keyed by the player's facade.
class EffectMgr : public QObject {
    Q_OBJECT

public:
    EffectMgr();
    ~EffectMgr() override;

    // Created on first use; null once destroyed at process exit.
    static EffectMgr* instance();
    // Process-wide settings for the software GL driver, made once before the first player
    // starts its threads: under a finite address-space limit, Mesa's llvmpipe draws on fewer
    // threads of its own (LP_NUM_THREADS, unless the environment sets it).
    static void PrepareProcess();
    // The owner's stage in the process's manager; null when there is none.
    static EffectStage* stageOf(const void* owner);

    // The owner's stage, made on first call (living on the manager's thread), with its
    // enabled flag set.
    EffectStage* attach(const void* owner, bool effectEnabled);
    // The owner's stage, or null.
    EffectStage* stage(const void* owner) const;
    // Destroys the owner's stage with its renderer and effects; other stages are untouched.
    void detach(const void* owner);

    // 0: GPU effects supported, 1: not. The first call runs the probe (GL context, filter
    // library), so a process whose players never ask for effects makes no GL context.
    int getSupportState();
    // The context of the effect stage; null until the probe has made it.
    VelaGLContext* context() const { return m_context.get(); }

private:
    void _initSupportState();

    std::unique_ptr<VelaGLContext> m_context;  // made by the probe, inside m_probeOnce
    std::once_flag m_probeOnce;
    std::atomic<int> m_iSupportState{1};  // decided once by the probe
    mutable std::mutex m_stagesLock;
    std::map<const void*, std::unique_ptr<EffectStage>> m_stages;  // m_stagesLock
};
