/*
 * Turns a Windows-style library name into a file for dlopen() and looks up symbols in what was
 * opened. The constructor converts the name, tries the loader's own folder if the result has no
 * folder part, then hands the name to dlopen() as it is. If every attempt fails the handle stays
 * null, and resolve() then returns null.
 */
#include "win32/VelaLibraryLoader.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdint>

namespace {

// UTF-8 of a wide (UTF-32) string; code points that are not valid become U+FFFD.
std::string toUtf8(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        // Surrogates have no UTF-8 form, and a negative wchar_t becomes a huge unsigned value
        // here, so both are replaced.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // U+00E9 gives 0xC3 0xA9: its top bits, 0x03, go in the lead byte and its low six,
            // 0x29, in the next.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The folder of the library that holds this code, with a trailing slash, or empty.
std::string ownFolder() {
    Dl_info info{};
    static const int anchor = 0;
    if (dladdr(&anchor, &info) == 0 || !info.dli_fname) {
        return std::string();
    }
    std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

}  // namespace

std::string VelaLibraryLoader::platformFileName(const std::wstring& path) {
    std::string text = toUtf8(path);
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    const size_t slash = text.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    const std::string dll = ".dll";
    // A bare ".dll" has no stem and is kept. Otherwise the suffix matches in any case and the stem
    // keeps its own: "Bin\Core.DLL" becomes "Bin/libCore.so".
    if (name.size() > dll.size()) {
        std::string tail = name.substr(name.size() - dll.size());
        for (char& c : tail) {
            // The cast matters for UTF-8 bytes from 0x80 up: tolower() is undefined for negative
            // values other than EOF.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (tail == dll) {
            name = "lib" + name.substr(0, name.size() - dll.size()) + ".so";
        }
    }
    return folder + name;
}

VelaLibraryLoader::VelaLibraryLoader(const wchar_t* path) {
    if (!path || !*path) {
        return;
    }
    const std::string file = platformFileName(path);
    // Kept loaded for the process (RTLD_NODELETE): what was registered with it stays valid.
    const int flags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
    if (file.find('/') == std::string::npos) {
        const std::string beside = ownFolder() + file;
        // Equal when the own folder is unknown; the search below then makes the only attempt.
        if (beside != file) {
            m_handle = dlopen(beside.c_str(), flags);
            if (m_handle) {
                m_fileName = beside;
                return;
            }
        }
    }
    m_handle = dlopen(file.c_str(), flags);
    if (m_handle) {
        m_fileName = file;
    }
}

VelaLibraryLoader::~VelaLibraryLoader() {
    if (m_handle) {
        // Drops only this loader's reference; RTLD_NODELETE keeps the library mapped, so pointers
        // from resolve() outlive the loader.
        dlclose(m_handle);
    }
}

void* VelaLibraryLoader::resolve(const char* name) const {
    if (!m_handle || !name) {
        return nullptr;
    }
    return dlsym(m_handle, name);
}
