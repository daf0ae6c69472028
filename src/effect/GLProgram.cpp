/*
 * Builds a GLSL program from two sources and pairs it with one vertex buffer and name-to-location
 * caches. Attribute locations are chosen here instead of being asked of GL: the constructor parses
 * the vertex source and binds a number to each declared name before its single link. For a draw,
 * the caller fills the buffer, calls use, sets textures, uniforms and attributes, draws, and calls
 * release, which undoes the bindings. The setters act on whatever program and buffer are current,
 * so use has to precede them.
 */
#include "effect/GLProgram.h"

#include <cctype>
#include <cstring>

namespace {

// One shader object, alive while the program is built.
class GLShader {
public:
    GLShader(GLenum kind, const char* source) : m_shader(glCreateShader(kind)) {
        const GLint length = static_cast<GLint>(std::strlen(source));
        glShaderSource(m_shader, 1, &source, &length);
        glCompileShader(m_shader);
    }
    // GL only marks an attached shader for deletion and keeps it as long as the program holds it,
    // so this is harmless to the linked program.
    ~GLShader() { glDeleteShader(m_shader); }
    GLShader(const GLShader&) = delete;
    GLShader& operator=(const GLShader&) = delete;
    GLuint id() const { return m_shader; }

private:
    GLuint m_shader;
};

// The cast matters because isalnum is undefined for a negative char, which a non-ASCII byte can
// be.
bool isIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

std::vector<std::string> GLProgram::declaredAttributes(const char* source) {
    // Tokens of the source without comments; an attribute declaration is
    // "attribute [precision] type name[, name...];".
    std::vector<std::string> tokens;
    // A null source gives no tokens and so an empty list.
    for (const char* p = source; p && *p;) {
        if (p[0] == '/' && p[1] == '/') {
            while (*p && *p != '\n')
                ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            const char* end = std::strstr(p + 2, "*/");
            // An unterminated comment swallows the rest of the text.
            p = end ? end + 2 : p + std::strlen(p);
        } else if (isIdentChar(*p)) {
            const char* start = p;
            while (isIdentChar(*p))
                ++p;
            tokens.emplace_back(start, p);
        } else {
            // Newlines are kept as tokens so that a declaration straight after a preprocessor line
            // is recognised. Other punctuation and blanks only separate words.
            if (*p == ';' || *p == ',' || *p == '#' || *p == '\n') {
                tokens.emplace_back(1, *p);
            }
            ++p;
        }
    }
    std::vector<std::string> names;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // The word counts only at the start of the text, after a semicolon or after a newline.
        // "#version 120\nattribute vec4 aPosition;" passes through the newline token and yields
        // aPosition.
        if (tokens[i] != "attribute" || (i > 0 && tokens[i - 1] != ";" && tokens[i - 1] != "\n")) {
            continue;
        }
        // Skip to the type, then collect names up to the semicolon.
        size_t j = i + 1;
        while (j < tokens.size() && (tokens[j] == "\n" || tokens[j] == "highp" ||
                                     tokens[j] == "mediump" || tokens[j] == "lowp")) {
            ++j;
        }
        ++j;  // the type
        for (; j < tokens.size() && tokens[j] != ";"; ++j) {
            if (tokens[j] != "," && tokens[j] != "\n") {
                names.push_back(tokens[j]);
            }
        }
        // Leaves i on the semicolon, so the next round starts behind it and a following
        // declaration finds it as its predecessor.
        i = j;
    }
    return names;
}

GLProgram::GLProgram(const char* vertexSource, const char* fragmentSource)
    : m_program(glCreateProgram()) {
    GLShader vertex(GL_VERTEX_SHADER, vertexSource);
    glAttachShader(m_program, vertex.id());
    GLShader fragment(GL_FRAGMENT_SHADER, fragmentSource);
    glAttachShader(m_program, fragment.id());
    // A location bound with glBindAttribLocation counts from the next link on, and the
    // program is linked once: enter the declared names into the cache first.
    for (const std::string& name : declaredAttributes(vertexSource)) {
        attributeLocation(name);
    }
    glLinkProgram(m_program);
    glGenBuffers(1, &m_vertexBuffer);
}

GLProgram::~GLProgram() {
    glDeleteProgram(m_program);
    glDeleteBuffers(1, &m_vertexBuffer);
}

void GLProgram::use() {
    glUseProgram(m_program);
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
}

void GLProgram::release() {
    for (const auto& bound : m_boundTextures) {
        glActiveTexture(bound.first);
        glBindTexture(bound.second, 0);
    }
    m_boundTextures.clear();
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
}

void GLProgram::setBufferData(GLsizeiptr size, const void* data, GLenum usage) {
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, size, data, usage);
}

// The first request for a name takes the next free number and later ones return it from the cache.
// For the YUV vertex shader the constructor gives aPosition 0, aTexCoordY 1, aTexCoordU 2 and
// aTexCoordV 3.
GLint GLProgram::attributeLocation(const std::string& name) {
    auto it = m_attributeLocations.find(name);
    if (it != m_attributeLocations.end()) {
        return it->second;
    }
    const GLint location = m_nextAttributeLocation++;
    m_attributeLocations.emplace(name, location);
    glBindAttribLocation(m_program, static_cast<GLuint>(location), name.c_str());
    return location;
}

GLint GLProgram::uniformLocation(const std::string& name) {
    auto it = m_uniformLocations.find(name);
    if (it != m_uniformLocations.end()) {
        return it->second;
    }
    const GLint location = glGetUniformLocation(m_program, name.c_str());
    // The -1 for a name that is no active uniform is cached too; glUniform1i silently ignores that
    // location.
    m_uniformLocations.emplace(name, location);
    return location;
}

void GLProgram::setAttribute(const char* name, GLint components, GLenum type, GLboolean normalized,
                             GLsizei stride, GLsizeiptr offset) {
    const GLuint location = static_cast<GLuint>(attributeLocation(name));
    // GL records the buffer bound at this moment along with the pointer, and reads the pointer as
    // a byte offset into it.
    glVertexAttribPointer(location, components, type, normalized, stride,
                          reinterpret_cast<const void*>(offset));
    glEnableVertexAttribArray(location);
}

void GLProgram::setUniform(const char* name, GLint value) {
    glUniform1i(uniformLocation(name), value);
}

void GLProgram::setTexture(const char* sampler, GLenum unit, GLenum target, GLuint texture) {
    // Remembered so that release can unbind exactly the units that were used.
    m_boundTextures.emplace_back(unit, target);
    glActiveTexture(unit);
    glBindTexture(target, texture);
    // A sampler uniform takes the index of the unit, not its enum: GL_TEXTURE2 is stored as 2.
    setUniform(sampler, static_cast<GLint>(unit - GL_TEXTURE0));
}
