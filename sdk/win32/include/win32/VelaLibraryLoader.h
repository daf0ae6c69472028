#pragma once

#include <string>

#define VELA_WIN32_API __attribute__((visibility("default")))

// Loads a shared library by its Windows-style name and resolves its exports by name.
// "name.dll" stands for "libname.so". A bare name is looked for first in the folder of the
// library that holds this loader (where the component and its libraries lie), then by the
// system's search; a name with a folder is looked for in that folder. The library is loaded
// for the rest of the process: callbacks registered through it stay valid after the loader is
// destroyed.
class VELA_WIN32_API VelaLibraryLoader {
public:
    explicit VelaLibraryLoader(const wchar_t* path);
    ~VelaLibraryLoader();
    VelaLibraryLoader(const VelaLibraryLoader&) = delete;
    VelaLibraryLoader& operator=(const VelaLibraryLoader&) = delete;

    bool isLoaded() const { return m_handle != nullptr; }

    // The exported symbol, or null (also when the library did not load).
    void* resolve(const char* name) const;

    // The file that was loaded, or empty.
    const std::string& fileName() const { return m_fileName; }

    // The platform's file name for a Windows-style library name ("pf_core.dll" ->
    // "libpf_core.so"; a folder part is kept, with backslashes as slashes).
    static std::string platformFileName(const std::wstring& path);

private:
    void* m_handle = nullptr;
    std::string m_fileName;
};
