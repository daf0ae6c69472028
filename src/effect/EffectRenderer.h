#pragma once

#include <QObject>

#include <GL/glew.h>

#include <memory>
#include <set>
#include <string>

#include "common/VelaAVFrameWrap.h"
#include "effect/EffectParams.h"
#include "effect/GLProgram.h"
#include "mediafilter/mediafilter.h"
#include "velacompositor/VelaGLContext.h"
#include "velacompositor/VelaWGLImage.h"

// Draws decoded YUV 4:2:0 frames on the GPU: uploads the three planes, converts them to RGB,
// runs the result through the filter chain and copies what the chain gives back into the
// output image, which the effect manager hands to the host. Used only on the manager's
// thread; every GL call runs with the manager's context current.
class EffectRenderer : public QObject {
public:
    // Called inside a VelaGLContext::Scoped on `context`, which outlives the renderer.
    EffectRenderer(VelaGLContext* context, QObject* parent);
    ~EffectRenderer() override;

    // Effects: the filter library's id of a new effect; an update replaces an effect's
    // parameters as a whole; a removed id stays recorded and is removed again at teardown.
    int addFilter(EffectParams params);
    void updateFilter(int id, EffectParams params);
    void removeFilter(int id);

    // Draws the frame (programme time in milliseconds) through the filter chain into the
    // output image.
    void render(double timeMs, VelaAVFrameWrap frame);

    // The image drawn into; 0 x 0 until the first render.
    VelaWGLImage* outputImage() { return &m_outputImage; }

    // The effect JSON text handed to the filter library for these parameters.
    static std::string effectJson(const EffectParams& params);

private:
    VelaGLContext* m_context;
    VTImageHandler m_filterChain;
    VelaWGLImage m_yImage;
    VelaWGLImage m_uImage;
    VelaWGLImage m_vImage;
    // 10-bit pictures' planes (16-bit samples) and the alpha plane.
    VelaWGLImage m_y16Image;
    VelaWGLImage m_u16Image;
    VelaWGLImage m_v16Image;
    VelaWGLImage m_aImage;
    VelaWGLImage m_rgbImage;
    VelaWGLImage m_outputImage;
    std::set<int> m_filterIds;
    // The YUV programs, one for each colour::ShaderKind, made when first needed.
    std::unique_ptr<GLProgram> m_yuvPrograms[3];
    std::unique_ptr<GLProgram> m_copyProgram;
    GLuint m_depthRenderbuffer = 0;
    GLsizei m_depthWidth = 0;  // current storage of the depth renderbuffer
    GLsizei m_depthHeight = 0;

    void attachDepth(long width, long height);
};
