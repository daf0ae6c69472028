#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/VelaAVFrameWrap.h"
#include "velacompositor/VelaGLContext.h"
#include "velacompositor/VelaImage.h"

class EffectRenderer;

// The process-wide effect stage: turns every shown frame into an image, on the GPU through the
// effect renderer when effects are supported, enabled and a video tag is set, else on the CPU
// (YUV 4:2:0 to ARGB), and hands it to the host with sigVideoFrame.
//
// Threads: slotCacheFrame runs on the engine thread that emits the frame; everything else
// (slots, effect operations, the renderer) runs on the thread that created the manager.
class EffectMgr : public QObject {
    Q_OBJECT

public:
    EffectMgr();
    ~EffectMgr() override;

    // Created on first use; null once destroyed at process exit.
    static EffectMgr* instance();

    void setEffectEnabled(bool enabled) { m_enabled = enabled; }
    int getSupportState() const { return m_iSupportState; }
    bool isEffectActive() const { return m_iSupportState == 0 && m_enabled; }

    void SetVideoTagID(int tag);
    int AddEffect(const char* path, int beginMs, int endMs);
    void UpdateEffect(int id, const char* path, int beginMs, int endMs);
    void RemoveEffect(int id);
    void destroyRenderer();

signals:
    void sigVideoFrame(int id, const VelaImage* frame);
    void sigProcessFrame();

public slots:
    void slotShowFrame();
    void slotCacheFrame(int64_t timeMs, const VelaAVFrameWrap& frame);
    void slotProcessFrame();

private:
    void _initSupportState();

    VelaGLContext m_context;
    VelaMemoryImage m_memoryImage;         // manager thread
    EffectRenderer* m_renderer = nullptr;  // manager thread
    VelaAVFrameWrap m_pendingFrame;        // m_mutex
    int64_t m_pendingTime = 0;             // m_mutex
    int64_t m_lastProcessedTime = 0;       // m_mutex
    bool m_pendingNew = false;             // m_mutex: handed in, not yet processed
    std::atomic<bool> m_frameReady{false};
    std::atomic<bool> m_enabled{true};
    std::atomic<int> m_videoTag{0};
    std::mutex m_mutex;       // a std::mutex, so thread checkers see the ordering it gives
    int m_iSupportState = 1;  // decided once by the probe
};
