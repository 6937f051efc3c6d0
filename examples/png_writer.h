// Writes 8-bit RGB pictures as PNG files through libpng. A picture with at
// most 256 distinct colours is written as a palette image, which keeps the
// files small.
#ifndef GRIDKERNELS_EXAMPLES_PNG_WRITER_H
#define GRIDKERNELS_EXAMPLES_PNG_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

struct Rgb {
    std::uint8_t r, g, b;
};

struct Picture {
    Picture(int width, int height, Rgb fill = {0, 0, 0})
        : width(width), height(height), pixels(std::size_t(width) * height, fill)
    {
    }
    Rgb &at(int row, int col) { return pixels[std::size_t(row) * width + col]; }
    int width, height;
    std::vector<Rgb> pixels;
};

// Returns false (and leaves a message in `error`) when the file cannot be
// written.
bool write_png(const std::string &path, const Picture &picture, std::string &error);

#endif
