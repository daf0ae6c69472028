#include "effect/EffectRenderer.h"

#include <QVariantMap>

#include "common/Json.h"
#include "common/Log.h"
#include "effect/ColourConvert.h"
#include "platform/AddressSpace.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

// The address space a frame's drawing may need: a program's compilation on first use, the
// driver's buffers for pictures of up to 4K.
constexpr size_t kRenderRoomBytes = size_t{64} << 20;

// Each plane has its own texture coordinate because each has its own line size, and so its own
// horizontal scale.
const char* const kYuvVertexShader =
    "#version 120\nattribute vec4 aPosition;\nattribute vec2 aTexCoordY;\nattribute vec2 "
    "aTexCoordU;\nattribute vec2 aTexCoordV;\nvarying vec2 vTexCoordY;\nvarying vec2 "
    "vTexCoordU;\nvarying vec2 vTexCoordV;\nvoid main()\n{\n  gl_Position = aPosition;\n  "
    "vTexCoordY = aTexCoordY;\n  vTexCoordU = aTexCoordU;\n  vTexCoordV = aTexCoordV;\n}\n";

const char* const kCopyVertexShader =
    "#version 120\nattribute vec4 aPosition;\nattribute vec2 aTexCoord;\nvarying vec2 "
    "vTexCoord;\nvoid main()\n{\n  gl_Position = aPosition;\n  vTexCoord = aTexCoord;\n}\n";

const char* const kCopyFragmentShader =
    "#version 120\nuniform sampler2D tex;\nvarying vec2 vTexCoord;\n\nvoid main()\n{\n  "
    "gl_FragColor = texture2D(tex, vTexCoord);\n}\n";

// Four corners in triangle strip order, each as x, y, s, t. Position (-1, -1) takes texture
// coordinate (0, 0), so the copy keeps the row order of its source.
const GLfloat kCopyVertices[16] = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};

}  // namespace

EffectRenderer::EffectRenderer(VelaGLContext* context, QObject* parent)
    : QObject(parent),
      m_context(context),
      m_yImage(GL_RED, GL_UNSIGNED_BYTE),
      m_uImage(GL_RED, GL_UNSIGNED_BYTE),
      m_vImage(GL_RED, GL_UNSIGNED_BYTE),
      m_y16Image(GL_RED, GL_UNSIGNED_SHORT),
      m_u16Image(GL_RED, GL_UNSIGNED_SHORT),
      m_v16Image(GL_RED, GL_UNSIGNED_SHORT),
      m_aImage(GL_RED, GL_UNSIGNED_BYTE),
      m_rgbImage(),
      m_outputImage(VelaWGLImage::SharedWithDirectX) {
    for (VelaWGLImage* image : {&m_yImage, &m_uImage, &m_vImage, &m_y16Image, &m_u16Image,
                                &m_v16Image, &m_aImage, &m_rgbImage, &m_outputImage}) {
        image->setParameter(GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        image->setParameter(GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        image->setParameter(GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        image->setParameter(GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // 10-bit (PQ, HLG) chroma is interpolated (the shader places its samples).
    for (VelaWGLImage* image : {&m_u16Image, &m_v16Image}) {
        image->setParameter(GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        image->setParameter(GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    }
}

EffectRenderer::~EffectRenderer() {
    for (int id : m_filterIds) {
        m_filterChain.removeFilter(id);
    }
    // A renderer that never rendered owns no GL object of its own.
    if (m_copyProgram) {
        VelaGLContext::Scoped scope(*m_context);
        glDeleteRenderbuffers(1, &m_depthRenderbuffer);
        for (auto& program : m_yuvPrograms) {
            program.reset();
        }
        m_copyProgram.reset();
    }
    // The images go next (output first, Y last), then the filter chain.
}

std::string EffectRenderer::effectJson(const EffectParams& params) {
    QVariantMap map;
    map.insert("effectPath", params.effectPath);
    map.insert("beginTime", params.beginTime);
    map.insert("endTime", params.endTime);
    map.insert("type", params.type);
    // The parameter text is parsed first so that it is nested as a JSON value. Inserted as it
    // stands, it would become one quoted string.
    map.insert("pfParam", JsonToVariant(params.paramText.toUtf8()));
    return VariantToJson(QVariant(map)).toStdString();
}

int EffectRenderer::addFilter(EffectParams params) {
    VelaGLContext::Scoped scope(*m_context);
    const int id = m_filterChain.addFilter(effectJson(params));
    // The id is kept so that the destructor can take the filter out of the chain.
    m_filterIds.insert(id);
    return id;
}

void EffectRenderer::updateFilter(int id, EffectParams params) {
    VelaGLContext::Scoped scope(*m_context);
    m_filterChain.updateFilter(id, effectJson(params));
}

void EffectRenderer::removeFilter(int id) {
    VelaGLContext::Scoped scope(*m_context);
    m_filterChain.removeFilter(id);
}

// Works on the framebuffer bound at the time, so it is called while a binder is alive. One
// renderbuffer serves both passes: if the chain turns 1920 x 1080 into 1280 x 720, the storage is
// specified twice per frame, once for each size.
void EffectRenderer::attachDepth(long width, long height) {
    glBindRenderbuffer(GL_RENDERBUFFER, m_depthRenderbuffer);
    // Storage is re-specified only when the size changes.
    if (width != m_depthWidth || height != m_depthHeight) {
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT, static_cast<GLsizei>(width),
                              static_cast<GLsizei>(height));
        m_depthWidth = static_cast<GLsizei>(width);
        m_depthHeight = static_cast<GLsizei>(height);
    }
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                              m_depthRenderbuffer);
}

void EffectRenderer::render(double timeMs, VelaAVFrameWrap frame) {
    if (!frame.GetFrame()) {
        return;
    }
    // Mesa's software driver does not survive an allocation failing inside its shader compiler
    // or its drawing: under an address-space limit with little left, the frame is not drawn.
    if (!platform::AddressSpaceRoom(kRenderRoomBytes)) {
        vela::Log(vela::LogSeverity::Warning, "EffectMgr", "effect/EffectRenderer", __LINE__,
                  "EffectRenderer::render",
                  QString("too little address space left to draw frame %1").arg(timeMs));
        return;
    }
    const int w = frame.GetWidth();
    const int h = frame.GetHeight();
    const int l0 = frame.GetLineSize(0), l1 = frame.GetLineSize(1), l2 = frame.GetLineSize(2);
    const uint8_t* p0 = frame.GetData(0);
    const uint8_t* p1 = frame.GetData(1);
    const uint8_t* p2 = frame.GetData(2);
    if (w <= 0 || h <= 0 || !p0 || !p1 || !p2 || l0 <= 0 || l1 <= 0 || l2 <= 0) {
        return;
    }
    // 1. Upload the planes at their line sizes (in samples: two bytes each at 10 bits). A
    // picture of odd height has (h + 1) / 2 chroma rows; the last one is uploaded too, and the
    // chroma t-scale below keeps each picture row on its own chroma row.
    const int chromaRows = (h + 1) / 2;
    const bool deep = frame.GetFormat() == AV_PIX_FMT_YUV420P10;
    const int bytes = deep ? 2 : 1;
    VelaWGLImage& yImage = deep ? m_y16Image : m_yImage;
    VelaWGLImage& uImage = deep ? m_u16Image : m_uImage;
    VelaWGLImage& vImage = deep ? m_v16Image : m_vImage;
    yImage.setSize(l0 / bytes, h, p0);
    uImage.setSize(l1 / bytes, chromaRows, p1);
    vImage.setSize(l2 / bytes, chromaRows, p2);
    // Straight alpha, kept through to the output.
    if (frame.GetFormat() == AV_PIX_FMT_YUVA420P && frame.GetData(3) && frame.GetLineSize(3) > 0) {
        m_aImage.setSize(frame.GetLineSize(3), h, frame.GetData(3));
    }

    // 2.
    VelaGLContext::Scoped scope(*m_context);

    // 3. First frame: the copy program's vertices, the depth renderbuffer; the YUV program
    // for frames of this kind when it is the first of them.
    if (!m_copyProgram) {
        m_copyProgram = std::make_unique<GLProgram>(kCopyVertexShader, kCopyFragmentShader);
        m_copyProgram->setBufferData(sizeof(kCopyVertices), kCopyVertices, GL_STATIC_DRAW);
        glGenRenderbuffers(1, &m_depthRenderbuffer);
    }
    const colour::ShaderKind kind = colour::ShaderKindOf(frame);
    std::unique_ptr<GLProgram>& program = m_yuvPrograms[static_cast<int>(kind)];
    if (!program) {
        // The conversion takes each frame's matrix and range as uniforms.
        program =
            std::make_unique<GLProgram>(kYuvVertexShader, colour::YuvFragmentShader(kind).c_str());
    }
    GLProgram& yuvProgram = *program;

    // 4. Scales that cut off the slack at the end of each row.
    const float sY = static_cast<float>(w * bytes) / static_cast<float>(l0);
    const float sU = static_cast<float>(w * bytes) / static_cast<float>(l1) / 2.0f;
    const float sV = static_cast<float>(w * bytes) / static_cast<float>(l2) / 2.0f;
    const float tC = static_cast<float>(h) / static_cast<float>(2 * chromaRows);  // 1 for even h

    // 5. YUV program.
    const GLfloat vertices[32] = {
        -1, -1, 0,  0, 0,  0,  0,  0,   //
        1,  -1, sY, 0, sU, 0,  sV, 0,   //
        -1, 1,  0,  1, 0,  tC, 0,  tC,  //
        1,  1,  sY, 1, sU, tC, sV, tC,
    };
    yuvProgram.setBufferData(sizeof(vertices), vertices, GL_STATIC_DRAW);
    yuvProgram.use();
    yuvProgram.setTexture("tex_y", GL_TEXTURE0, GL_TEXTURE_2D, yImage.textureId());
    yuvProgram.setTexture("tex_u", GL_TEXTURE1, GL_TEXTURE_2D, uImage.textureId());
    yuvProgram.setTexture("tex_v", GL_TEXTURE2, GL_TEXTURE_2D, vImage.textureId());
    yuvProgram.setTexture("tex_a", GL_TEXTURE3, GL_TEXTURE_2D, m_aImage.textureId());
    colour::SetYuvUniforms(yuvProgram, frame);
    yuvProgram.setAttribute("aPosition", 2, GL_FLOAT, GL_FALSE, 32, 0);
    yuvProgram.setAttribute("aTexCoordY", 2, GL_FLOAT, GL_FALSE, 32, 8);
    yuvProgram.setAttribute("aTexCoordU", 2, GL_FLOAT, GL_FALSE, 32, 16);
    yuvProgram.setAttribute("aTexCoordV", 2, GL_FLOAT, GL_FALSE, 32, 24);

    // 6. Convert into the RGB image.
    static_cast<VelaImage&>(m_rgbImage).setSize(w, h);
    {
        auto binder = m_rgbImage.bindAsFramebuffer();
        attachDepth(m_rgbImage.width(), m_rgbImage.height());
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    yuvProgram.release();

    // 7. The filter chain.
    TextureFrame record{};
    record.flags = -1;
    record.timestamp = timeMs;
    record.width = static_cast<int32_t>(m_rgbImage.width());
    record.height = static_cast<int32_t>(m_rgbImage.height());
    record.textureId = m_rgbImage.textureId();
    m_filterChain.processTexture(&record);

    // 8. Copy program.
    m_copyProgram->use();
    m_copyProgram->setTexture("tex", GL_TEXTURE0, GL_TEXTURE_2D, record.textureId);
    m_copyProgram->setAttribute("aPosition", 2, GL_FLOAT, GL_FALSE, 16, 0);
    m_copyProgram->setAttribute("aTexCoord", 2, GL_FLOAT, GL_FALSE, 16, 8);

    // 9. Copy into the output image, at the size the chain reports.
    static_cast<VelaImage&>(m_outputImage).setSize(record.width, record.height);
    {
        auto binder = m_outputImage.bindAsFramebuffer();
        attachDepth(m_outputImage.width(), m_outputImage.height());
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    m_copyProgram->release();

    // 10. The shared output must be complete before another API reads it.
    glFinish();
}
