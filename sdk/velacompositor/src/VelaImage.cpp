#include "velacompositor/VelaImage.h"

#include <cstdint>
#include <limits>
#include <new>

VelaImage::~VelaImage() = default;

VelaMemoryImage::VelaMemoryImage() = default;
VelaMemoryImage::~VelaMemoryImage() = default;

void VelaMemoryImage::setSize(long width, long height) {
    if (m_bits && width == this->width() && height == this->height()) {
        return;  // the same size keeps its storage: a frame a call must not cost an allocation
    }
    m_bits.reset();
    m_bitsPerLine = 0;
    setDimensions(0, 0);
    // Rows must fit an unsigned stride and the whole image an address range.
    constexpr long kMaxSide = 1L << 20;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        return;
    }
    const size_t stride = static_cast<size_t>(width) * 4;
    const size_t bytes = stride * static_cast<size_t>(height);
    char* storage = new (std::nothrow) char[bytes]();
    if (!storage) {
        return;
    }
    m_bits.reset(storage);
    m_bitsPerLine = static_cast<unsigned>(stride);
    setDimensions(width, height);
}
