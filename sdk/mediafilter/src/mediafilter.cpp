#include "mediafilter/mediafilter.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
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

// Package files are read only when they are regular files of at most this size.
constexpr size_t kMaxFileBytes = 1 << 20;
// JSON nested deeper than this is refused (as the component's own reader does).
constexpr int kMaxJsonDepth = 512;

enum class ReadResult { Ok, Missing, NotRegular, TooLarge, Failed };

// Why a package file keeps the package from being used, for its log line.
std::string whyRefused(const std::string& path, const char* file, ReadResult result) {
    const std::string head = "effect package " + path + ": ";
    switch (result) {
        case ReadResult::NotRegular:
            return head + file +
                   " is not a regular file; package refused, the filter draws nothing";
        case ReadResult::TooLarge:
            return head + file + " is larger than 1 MiB; package refused, the filter draws nothing";
        default:
            return head + "cannot read " + file + "; the filter draws nothing";
    }
}

// Reads a package file. It is opened without blocking and checked before anything is read, so
// a FIFO or a device in its place neither stalls the caller nor feeds it without end.
ReadResult readFile(const std::string& path, std::string* text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::Missing : ReadResult::Failed;
    }
    ReadResult result = ReadResult::Ok;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        result = ReadResult::Failed;
    } else if (!S_ISREG(st.st_mode)) {
        result = ReadResult::NotRegular;
    } else if (st.st_size > static_cast<off_t>(kMaxFileBytes)) {
        result = ReadResult::TooLarge;
    } else {
        text->clear();
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                result = ReadResult::Failed;
                break;
            }
            if (n == 0) {
                break;
            }
            if (text->size() + static_cast<size_t>(n) > kMaxFileBytes) {
                result = ReadResult::TooLarge;  // it grew after the check
                break;
            }
            text->append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return result;
}

// Counts nesting while the reader walks the text, and stops it past kMaxJsonDepth.
struct DepthLimit : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthLimit> {
    int depth = 0;
    bool Default() { return true; }
    bool StartObject() { return ++depth <= kMaxJsonDepth; }
    bool EndObject(rapidjson::SizeType) { return --depth >= 0; }
    bool StartArray() { return ++depth <= kMaxJsonDepth; }
    bool EndArray(rapidjson::SizeType) { return --depth >= 0; }
};

// Parses JSON text whose root is an object. Both passes are iterative (the parser's state is on
// the heap, not the stack), and text nested deeper than kMaxJsonDepth is refused before the
// tree is built.
bool parseObject(const std::string& text, rapidjson::Document* doc) {
    {
        rapidjson::MemoryStream memory(text.data(), text.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(memory);
        rapidjson::Reader reader;
        DepthLimit limit;
        if (reader.Parse<rapidjson::kParseIterativeFlag>(in, limit).IsError()) {
            return false;
        }
    }
    doc->Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    return !doc->HasParseError() && doc->IsObject();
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
    if (!parseObject(json, &doc)) {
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

// One effect package, loaded and compiled once for every filter of the chain that names it.
struct Package {
    GLuint program = 0;                     // 0: draws nothing
    std::map<std::string, float> defaults;  // params.json's numbers
    std::map<std::string, GLint> uniforms;  // location cache of the program
    int users = 0;                          // filters that name it

    GLint uniform(const char* name) {
        auto it = uniforms.find(name);
        if (it == uniforms.end()) {
            it = uniforms.emplace(name, glGetUniformLocation(program, name)).first;
        }
        return it->second;
    }
};

// Reads and builds the package at `path` (a folder). A package whose files cannot be used
// gets no program; the reason is logged.
void loadPackage(const std::string& path, Package* package) {
    std::string folder = path;
    std::string shader;
    ReadResult read = readFile(folder + "/effect.frag", &shader);
    if (read == ReadResult::Missing && path.find('\\') != std::string::npos) {
        // A Windows-style path: try it with slashes.
        std::replace(folder.begin(), folder.end(), '\\', '/');
        read = readFile(folder + "/effect.frag", &shader);
    }
    if (read != ReadResult::Ok) {
        logLine(MEDIAFILTER_LOG_ERROR, whyRefused(path, "effect.frag", read));
        return;
    }
    std::string defaultsText;
    read = readFile(folder + "/params.json", &defaultsText);
    if (read == ReadResult::Ok) {
        rapidjson::Document doc;
        if (parseObject(defaultsText, &doc)) {
            collectParams(doc, &package->defaults, path + "/params.json");
        } else {
            logLine(MEDIAFILTER_LOG_WARNING,
                    "effect package " + path +
                        ": params.json is not a JSON object (or nests too deep); ignored");
        }
    } else if (read != ReadResult::Missing) {
        logLine(MEDIAFILTER_LOG_ERROR, whyRefused(path, "params.json", read));
        return;
    }
    package->program = PF_BuildProgram(kVertexSource, shader.c_str(), kAttributes, 2, path.c_str());
    if (package->program == 0) {
        logLine(MEDIAFILTER_LOG_ERROR,
                "effect package " + path + ": shader does not build; the filter draws nothing");
    }
}

struct Filter {
    Description description;
    Package* package = nullptr;           // shared by the filters of the same path
    std::map<std::string, float> params;  // package defaults overridden by pfParam
};

// The filters by time range: which ones hold a frame's time, found without visiting the
// others. Filters sorted by begin time, over them a tree of the greatest end time below each
// node; a look-up descends only into nodes that can hold the time. Rebuilt (n log n) on the
// first look-up after a change.
class RangeIndex {
public:
    void invalidate() { m_valid = false; }

    // The filters with a program whose [beginTime, endTime] holds t, in ascending id order.
    void find(std::map<int, Filter>& filters, double t, std::vector<Filter*>* out) {
        if (!m_valid) {
            rebuild(filters);
        }
        out->clear();
        m_hits.clear();
        const auto last = std::upper_bound(m_entries.begin(), m_entries.end(), t,
                                           [](double v, const Entry& e) { return v < e.begin; });
        const size_t count = static_cast<size_t>(last - m_entries.begin());
        if (count == 0) {
            return;
        }
        m_stack.clear();
        m_stack.push_back({1, 0, m_leaves});
        while (!m_stack.empty()) {
            const Node n = m_stack.back();
            m_stack.pop_back();
            if (n.lo >= count || !(m_maxEnd[n.index] >= t)) {
                continue;
            }
            if (n.hi - n.lo == 1) {
                m_hits.push_back(n.lo);
                continue;
            }
            const size_t mid = (n.lo + n.hi) / 2;
            m_stack.push_back({2 * n.index + 1, mid, n.hi});
            m_stack.push_back({2 * n.index, n.lo, mid});
        }
        std::sort(m_hits.begin(), m_hits.end(),
                  [this](size_t a, size_t b) { return m_entries[a].id < m_entries[b].id; });
        for (size_t i : m_hits) {
            out->push_back(m_entries[i].filter);
        }
    }

private:
    struct Entry {
        double begin;
        double end;
        int id;
        Filter* filter;
    };
    struct Node {
        size_t index;   // 1 is the root; the children of k are 2k and 2k + 1
        size_t lo, hi;  // the entries below it
    };

    void rebuild(std::map<int, Filter>& filters) {
        m_entries.clear();
        for (auto& entry : filters) {
            const Description& d = entry.second.description;
            if (entry.second.package && entry.second.package->program != 0 &&
                d.beginTime <= d.endTime) {
                m_entries.push_back({d.beginTime, d.endTime, entry.first, &entry.second});
            }
        }
        std::sort(m_entries.begin(), m_entries.end(),
                  [](const Entry& a, const Entry& b) { return a.begin < b.begin; });
        m_leaves = 1;
        while (m_leaves < m_entries.size()) {
            m_leaves *= 2;
        }
        m_maxEnd.assign(2 * m_leaves, -std::numeric_limits<double>::infinity());
        for (size_t i = 0; i < m_entries.size(); ++i) {
            m_maxEnd[m_leaves + i] = m_entries[i].end;
        }
        for (size_t k = m_leaves - 1; k >= 1; --k) {
            m_maxEnd[k] = std::max(m_maxEnd[2 * k], m_maxEnd[2 * k + 1]);
        }
        m_valid = true;
    }

    bool m_valid = false;
    std::vector<Entry> m_entries;  // by begin time
    size_t m_leaves = 1;           // leaves of the tree: the entries, padded to a power of 2
    std::vector<double> m_maxEnd;  // by node; the leaves at m_leaves + i
    std::vector<Node> m_stack;     // scratch of a look-up
    std::vector<size_t> m_hits;    // scratch of a look-up
};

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
    std::map<int, Filter> filters;                             // by id, ascending
    std::map<std::string, std::unique_ptr<Package>> packages;  // by effect path, while named
    RangeIndex byTime;
    std::vector<Filter*> active;  // scratch of processTexture
    int nextId = 1;
    GLuint vertexArray = 0;
    GLuint vertexBuffer = 0;
    GLuint textures[2] = {0, 0};
    GLuint framebuffers[2] = {0, 0};
    int width = 0;
    int height = 0;

    // The package at the path, loaded and built the first time a filter names it.
    Package* acquire(const std::string& path) {
        std::unique_ptr<Package>& slot = packages[path];
        if (!slot) {
            slot = std::make_unique<Package>();
            loadPackage(path, slot.get());
        }
        ++slot->users;
        return slot.get();
    }

    // A filter no longer names the package; the last one frees it.
    void release(const std::string& path) {
        auto it = packages.find(path);
        if (it != packages.end() && --it->second->users <= 0) {
            PF_DeleteProgram(it->second->program);
            packages.erase(it);
        }
    }

    // Gives the filter the package of its description and its parameters.
    void attach(Filter* filter) {
        filter->package = acquire(filter->description.effectPath);
        applyParams(filter);
    }

    static void applyParams(Filter* filter) {
        filter->params = filter->package->defaults;
        for (const auto& p : filter->description.params) {
            filter->params[p.first] = p.second;
        }
    }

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
    for (auto& entry : m_impl->packages) {
        PF_DeleteProgram(entry.second->program);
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
    m_impl->attach(&filter);
    m_impl->filters.emplace(id, std::move(filter));
    m_impl->byTime.invalidate();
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
    Filter& filter = it->second;
    const std::string previous = filter.description.effectPath;
    filter.description = std::move(description);
    if (filter.description.effectPath == previous) {
        Impl::applyParams(&filter);
    } else {
        // The new package first, so that a package named before and after stays loaded.
        m_impl->attach(&filter);
        m_impl->release(previous);
    }
    m_impl->byTime.invalidate();
}

void VTImageHandler::removeFilter(int id) {
    auto it = m_impl->filters.find(id);
    logLine(MEDIAFILTER_LOG_INFO, "removeFilter id = " + std::to_string(id) +
                                      (it == m_impl->filters.end() ? " (not in the chain)" : ""));
    if (it == m_impl->filters.end()) {
        return;
    }
    const std::string path = it->second.description.effectPath;
    m_impl->filters.erase(it);
    m_impl->release(path);
    m_impl->byTime.invalidate();
}

void VTImageHandler::processTexture(TextureFrame* frame) {
    if (!frame || frame->textureId == 0 || frame->width <= 0 || frame->height <= 0) {
        return;
    }
    std::vector<Filter*>& active = m_impl->active;
    m_impl->byTime.find(m_impl->filters, frame->timestamp, &active);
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
        Package* package = filter->package;
        glBindFramebuffer(GL_FRAMEBUFFER, m_impl->framebuffers[target]);
        glUseProgram(package->program);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, input);
        // Every parameter the package knows is set for each draw: filters sharing the
        // program may differ in their values.
        for (const auto& p : filter->params) {
            const GLint location = package->uniform(p.first.c_str());
            if (location >= 0) {
                glUniform1f(location, p.second);
            }
        }
        const double span = d.endTime - d.beginTime;
        const double progress = span > 0 ? (frame->timestamp - d.beginTime) / span : 1.0;
        glUniform1i(package->uniform("inputTexture"), 0);
        glUniform2f(package->uniform("resolution"), static_cast<float>(frame->width),
                    static_cast<float>(frame->height));
        glUniform1f(package->uniform("timestamp"), static_cast<float>(frame->timestamp));
        glUniform1f(package->uniform("progress"), static_cast<float>(progress));
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        input = m_impl->textures[target];
        target = 1 - target;
    }
    frame->textureId = input;
}
