#pragma once

#include <GL/glew.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

// A linked GL shader program with one vertex buffer and caches of attribute and uniform
// locations. Every call needs the program's GL context current.
class GLProgram {
public:
    // Compiles both sources and links them. The attributes that the vertex source declares
    // get locations 0, 1, 2, ... in declaration order, bound before the link, so the
    // locations setAttribute hands out are the ones in force when drawing.
    GLProgram(const char* vertexSource, const char* fragmentSource);
    ~GLProgram();
    GLProgram(const GLProgram&) = delete;
    GLProgram& operator=(const GLProgram&) = delete;

    void use();
    void release();
    void setBufferData(GLsizeiptr size, const void* data, GLenum usage);
    void setAttribute(const char* name, GLint components, GLenum type, GLboolean normalized,
                      GLsizei stride, GLsizeiptr offset);
    void setUniform(const char* name, GLint value);
    void setTexture(const char* sampler, GLenum unit, GLenum target, GLuint texture);

    GLuint programId() const { return m_program; }
    GLint attributeLocation(const std::string& name);
    GLint uniformLocation(const std::string& name);

    // The attribute names a GLSL vertex source declares, in declaration order.
    static std::vector<std::string> declaredAttributes(const char* source);

private:
    GLuint m_program = 0;
    GLuint m_vertexBuffer = 0;
    int m_nextAttributeLocation = 0;
    std::map<std::string, GLint> m_attributeLocations;
    std::map<std::string, GLint> m_uniformLocations;
    std::vector<std::pair<GLenum, GLenum>> m_boundTextures;  // (unit, target)
};
