#pragma once

#include <memory>

#include "velacompositor/Export.h"

// An image of the compositor: a size in pixels and storage of that size. Subclasses decide
// where the storage lives (CPU memory, a GL texture).
class VELACOMPOSITOR_API VelaImage {
public:
    VelaImage() = default;
    virtual ~VelaImage();
    VelaImage(const VelaImage&) = delete;
    VelaImage& operator=(const VelaImage&) = delete;

    // Current size in pixels; 0 before any size was set.
    long width() const { return m_width; }
    long height() const { return m_height; }

    // Allocates storage of that size. A size that is not positive in both directions (or too
    // large to hold) leaves an empty image of size 0 x 0.
    virtual void setSize(long width, long height) = 0;

protected:
    void setDimensions(long width, long height) {
        m_width = width;
        m_height = height;
    }

private:
    long m_width = 0;
    long m_height = 0;
};

// A CPU image of 32-bit pixels, rows back to back (bitsPerLine() == 4 * width()).
// The byte order of a pixel is the writer's (libyuv's ARGB is B, G, R, A in memory).
class VELACOMPOSITOR_API VelaMemoryImage : public VelaImage {
public:
    VelaMemoryImage();
    ~VelaMemoryImage() override;

    // Allocates zero-filled storage of a new size (earlier bits() pointers become invalid); the
    // same size again keeps the storage and its contents.
    void setSize(long width, long height) override;

    // First row, or null while the image is empty.
    char* bits() const { return m_bits.get(); }
    // Bytes per row.
    unsigned bitsPerLine() const { return m_bitsPerLine; }

private:
    std::unique_ptr<char[]> m_bits;
    unsigned m_bitsPerLine = 0;
};
