#include "mediafilter/mediafilter.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pf_core/pf_core.h"

namespace {

// Called without a lock of ours held, so a callback may take locks of its own.
std::atomic<MediaFilterLogCallback> g_logCallback{nullptr};

void logLine(int level, const std::string& text) {
    if (MediaFilterLogCallback callback = g_logCallback.load()) {
        callback(level, text);
    }
}

// The vertex stage of every effect: a quad over the whole target, texCoord (0,0) at the first
// row and column of the input, so nothing is flipped.
const char* const kVertexSource =
    "#version 120\n"
    "attribute vec2 aPosition;\n"
    "attribute vec2 aTexCoord;\n"
    "varying vec2 texCoord;\n"
    "void main()\n"
    "{\n"
    "  gl_Position = vec4(aPosition, 0.0, 1.0);\n"
    "  texCoord = aTexCoord;\n"
    "}\n";

const char* const kPassThroughSource =
    "#version 120\n"
    "uniform sampler2D inputTexture;\n"
    "varying vec2 texCoord;\n"
    "void main()\n"
    "{\n"
    "  gl_FragColor = texture2D(inputTexture, texCoord);\n"
    "}\n";

const char* const kAttributes[] = {"aPosition", "aTexCoord"};

const GLfloat kQuad[] = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};

bool readFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *text = buffer.str();
    return !in.bad();
}

// Numbers and booleans of a JSON object, as floats by member name.
void collectParams(const rapidjson::Value& object, std::map<std::string, float>* params,
                   const std::string& where) {
    if (!object.IsObject()) {
        return;
    }
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        const std::string name(it->name.GetString(), it->name.GetStringLength());
        if (it->value.IsNumber()) {
            (*params)[name] = static_cast<float>(it->value.GetDouble());
        } else if (it->value.IsBool()) {
            (*params)[name] = it->value.GetBool() ? 1.0f : 0.0f;
        } else {
            logLine(MEDIAFILTER_LOG_WARNING,
                    where + ": parameter \"" + name + "\" is not a number; ignored");
        }
    }
}

double numberOr(const rapidjson::Value& object, const char* name, double fallback) {
    auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsNumber() ? it->value.GetDouble() : fallback;
}

struct Description {
    double beginTime = 0;
    double endTime = 0;
    std::string effectPath;
    int type = 0;
    std::map<std::string, float> params;  // pfParam's numbers
};

bool parseDescription(const std::string& json, Description* out) {
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return false;
    }
    out->beginTime = numberOr(doc, "beginTime", 0);
    out->endTime = numberOr(doc, "endTime", 0);
    out->type = static_cast<int>(numberOr(doc, "type", 0));
    auto path = doc.FindMember("effectPath");
    if (path != doc.MemberEnd() && path->value.IsString()) {
        out->effectPath.assign(path->value.GetString(), path->value.GetStringLength());
    }
    auto params = doc.FindMember("pfParam");
    if (params != doc.MemberEnd()) {
        collectParams(params->value, &out->params, "pfParam");
    }
    return true;
}

struct Filter {
    Description description;
    std::string loadedPath;                 // the package the program was built from
    GLuint program = 0;                     // 0: draws nothing
    std::map<std::string, float> params;    // package defaults overridden by pfParam
    std::map<std::string, GLint> uniforms;  // location cache

    GLint uniform(const char* name) {
        auto it = uniforms.find(name);
        if (it == uniforms.end()) {
            it = uniforms.emplace(name, glGetUniformLocation(program, name)).first;
        }
        return it->second;
    }
};

// Loads the package of the description into the filter: its shader when the path changed,
// and its parameters every time.
void loadPackage(Filter* filter) {
    const std::string& path = filter->description.effectPath;
    std::map<std::string, float> defaults;
    std::string folder = path;
    std::string shader;
    bool found = readFile(folder + "/effect.frag", &shader);
    if (!found && path.find('\\') != std::string::npos) {
        // A Windows-style path: try it with slashes.
        std::replace(folder.begin(), folder.end(), '\\', '/');
        found = readFile(folder + "/effect.frag", &shader);
    }
    if (found) {
        std::string defaultsText;
        if (readFile(folder + "/params.json", &defaultsText)) {
            rapidjson::Document doc;
            doc.Parse(defaultsText.data(), defaultsText.size());
            if (doc.HasParseError() || !doc.IsObject()) {
                logLine(MEDIAFILTER_LOG_WARNING,
                        "effect package " + path + ": params.json is not a JSON object; ignored");
            } else {
                collectParams(doc, &defaults, path + "/params.json");
            }
        }
    }
    for (const auto& p : filter->description.params) {
        defaults[p.first] = p.second;
    }
    filter->params = std::move(defaults);

    if (filter->program != 0 && filter->loadedPath == path) {
        return;
    }
    PF_DeleteProgram(filter->program);
    filter->program = 0;
    filter->uniforms.clear();
    filter->loadedPath = path;
    if (!found) {
        logLine(MEDIAFILTER_LOG_ERROR,
                "effect package " + path + ": cannot read effect.frag; the filter draws nothing");
        return;
    }
    filter->program = PF_BuildProgram(kVertexSource, shader.c_str(), kAttributes, 2, path.c_str());
    if (filter->program == 0) {
        logLine(MEDIAFILTER_LOG_ERROR,
                "effect package " + path + ": shader does not build; the filter draws nothing");
    }
}

// GL state that the chain changes and puts back.
struct SavedState {
    GLint program = 0, framebuffer = 0, activeTexture = 0, texture = 0, vertexArray = 0,
          arrayBuffer = 0;
    GLint viewport[4] = {0, 0, 0, 0};
    GLboolean depth = GL_FALSE, blend = GL_FALSE, scissor = GL_FALSE;

    SavedState() {
        glGetIntegerv(GL_CURRENT_PROGRAM, &program);
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &activeTexture);
        glActiveTexture(GL_TEXTURE0);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray);
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
        glGetIntegerv(GL_VIEWPORT, viewport);
        depth = glIsEnabled(GL_DEPTH_TEST);
        blend = glIsEnabled(GL_BLEND);
        scissor = glIsEnabled(GL_SCISSOR_TEST);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        glDisable(GL_SCISSOR_TEST);
    }
    ~SavedState() {
        if (depth)
            glEnable(GL_DEPTH_TEST);
        if (blend)
            glEnable(GL_BLEND);
        if (scissor)
            glEnable(GL_SCISSOR_TEST);
        glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
        glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer));
        glBindVertexArray(static_cast<GLuint>(vertexArray));
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
        glActiveTexture(static_cast<GLenum>(activeTexture));
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
        glUseProgram(static_cast<GLuint>(program));
    }
};

bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value && std::strcmp(value, "0") != 0;
}

}  // namespace

void mediafilter_setLogCallBack(MediaFilterLogCallback callback) {
    g_logCallback.store(callback);
}

int mediafilter_init() {
    if (envSet("MEDIAFILTER_FAIL_INIT")) {
        logLine(MEDIAFILTER_LOG_ERROR, "init: disabled by MEDIAFILTER_FAIL_INIT");
        return 0;
    }
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    const char* glsl = reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION));
    if (!version || !glsl) {
        logLine(MEDIAFILTER_LOG_ERROR, "init: no current GL context");
        return 0;
    }
    int major = 0, minor = 0;
    if (std::sscanf(glsl, "%d.%d", &major, &minor) != 2 || major * 100 + minor < 120) {
        logLine(MEDIAFILTER_LOG_ERROR, std::string("init: GLSL 1.20 needed, have ") + glsl);
        return 0;
    }
    GLuint program = PF_BuildProgram(kVertexSource, kPassThroughSource, kAttributes, 2,
                                     "mediafilter pass-through");
    if (program == 0) {
        logLine(MEDIAFILTER_LOG_ERROR, "init: the SDK core cannot build programs");
        return 0;
    }
    PF_DeleteProgram(program);
    logLine(MEDIAFILTER_LOG_INFO, std::string("init: GL ") + version + ", GLSL " + glsl);
    return 1;
}

struct VTImageHandler::Impl {
    std::map<int, Filter> filters;  // by id, ascending
    int nextId = 1;
    GLuint vertexArray = 0;
    GLuint vertexBuffer = 0;
    GLuint textures[2] = {0, 0};
    GLuint framebuffers[2] = {0, 0};
    int width = 0;
    int height = 0;

    void ensureTargets(int w, int h) {
        if (vertexArray == 0) {
            glGenVertexArrays(1, &vertexArray);
            glGenBuffers(1, &vertexBuffer);
            glBindVertexArray(vertexArray);
            glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
            glBufferData(GL_ARRAY_BUFFER, sizeof(kQuad), kQuad, GL_STATIC_DRAW);
            glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
            glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<void*>(8));
            glEnableVertexAttribArray(0);
            glEnableVertexAttribArray(1);
        }
        if (textures[0] != 0 && w == width && h == height) {
            return;
        }
        if (textures[0] == 0) {
            glGenTextures(2, textures);
            glGenFramebuffers(2, framebuffers);
        }
        for (int i = 0; i < 2; ++i) {
            glBindTexture(GL_TEXTURE_2D, textures[i]);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[i]);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[i],
                                   0);
        }
        width = w;
        height = h;
    }
};

VTImageHandler::VTImageHandler() : m_impl(std::make_unique<Impl>()) {}

VTImageHandler::~VTImageHandler() {
    // GL objects exist only once something was drawn or built; a chain that never did any
    // makes no GL call here.
    for (auto& entry : m_impl->filters) {
        PF_DeleteProgram(entry.second.program);
    }
    if (m_impl->textures[0] != 0) {
        glDeleteFramebuffers(2, m_impl->framebuffers);
        glDeleteTextures(2, m_impl->textures);
    }
    if (m_impl->vertexArray != 0) {
        glDeleteBuffers(1, &m_impl->vertexBuffer);
        glDeleteVertexArrays(1, &m_impl->vertexArray);
    }
}

int VTImageHandler::addFilter(const std::string& json) {
    Filter filter;
    if (!parseDescription(json, &filter.description)) {
        logLine(MEDIAFILTER_LOG_ERROR, "addFilter: not a JSON object: " + json);
        return -1;
    }
    const int id = m_impl->nextId++;
    logLine(MEDIAFILTER_LOG_INFO, "addFilter id = " + std::to_string(id) + ", json = " + json);
    loadPackage(&filter);
    m_impl->filters.emplace(id, std::move(filter));
    return id;
}

void VTImageHandler::updateFilter(int id, const std::string& json) {
    auto it = m_impl->filters.find(id);
    if (it == m_impl->filters.end()) {
        logLine(MEDIAFILTER_LOG_WARNING, "updateFilter: no filter " + std::to_string(id));
        return;
    }
    Description description;
    if (!parseDescription(json, &description)) {
        logLine(MEDIAFILTER_LOG_ERROR, "updateFilter: not a JSON object: " + json);
        return;
    }
    logLine(MEDIAFILTER_LOG_INFO, "updateFilter id = " + std::to_string(id) + ", json = " + json);
    it->second.description = std::move(description);
    loadPackage(&it->second);
}

void VTImageHandler::removeFilter(int id) {
    auto it = m_impl->filters.find(id);
    logLine(MEDIAFILTER_LOG_INFO, "removeFilter id = " + std::to_string(id) +
                                      (it == m_impl->filters.end() ? " (not in the chain)" : ""));
    if (it == m_impl->filters.end()) {
        return;
    }
    PF_DeleteProgram(it->second.program);
    m_impl->filters.erase(it);
}

void VTImageHandler::processTexture(TextureFrame* frame) {
    if (!frame || frame->textureId == 0 || frame->width <= 0 || frame->height <= 0) {
        return;
    }
    std::vector<Filter*> active;
    for (auto& entry : m_impl->filters) {
        const Description& d = entry.second.description;
        if (entry.second.program != 0 && d.beginTime <= frame->timestamp &&
            frame->timestamp <= d.endTime) {
            active.push_back(&entry.second);
        }
    }
    if (active.empty()) {
        return;
    }
    SavedState saved;
    m_impl->ensureTargets(frame->width, frame->height);
    glBindVertexArray(m_impl->vertexArray);
    glViewport(0, 0, frame->width, frame->height);
    GLuint input = frame->textureId;
    int target = 0;
    for (Filter* filter : active) {
        const Description& d = filter->description;
        glBindFramebuffer(GL_FRAMEBUFFER, m_impl->framebuffers[target]);
        glUseProgram(filter->program);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, input);
        for (const auto& p : filter->params) {
            const GLint location = filter->uniform(p.first.c_str());
            if (location >= 0) {
                glUniform1f(location, p.second);
            }
        }
        const double span = d.endTime - d.beginTime;
        const double progress = span > 0 ? (frame->timestamp - d.beginTime) / span : 1.0;
        glUniform1i(filter->uniform("inputTexture"), 0);
        glUniform2f(filter->uniform("resolution"), static_cast<float>(frame->width),
                    static_cast<float>(frame->height));
        glUniform1f(filter->uniform("timestamp"), static_cast<float>(frame->timestamp));
        glUniform1f(filter->uniform("progress"), static_cast<float>(progress));
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        input = m_impl->textures[target];
        target = 1 - target;
    }
    frame->textureId = input;
}
