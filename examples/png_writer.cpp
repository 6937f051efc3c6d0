/*
 * Encodes a picture in two passes over its pixels. write_png opens the file, creates the libpng
 * structs and collects the distinct colours in a sorted map; with 256 or fewer it numbers them
 * into a palette. write_image then emits header, rows and end through libpng, looking each pixel
 * up in that map or copying its three bytes. The map, palette and row buffer belong to write_png,
 * so they are released normally whichever way write_image returns.
 */
#include "png_writer.h"

#include <png.h>

#include <cstdio>
#include <map>

namespace {

// Closes the handle on each return from write_png; f is null when the open failed.
struct File {
    explicit File(const std::string &path) : f(std::fopen(path.c_str(), "wb")) {}
    ~File()
    {
        if (f) std::fclose(f);
    }
    std::FILE *f;
};

// Packs red above green above blue, so {1, 2, 3} gives 65536 + 512 + 3 = 66051.
std::uint32_t key(Rgb c) { return (std::uint32_t(c.r) << 16) | (c.g << 8) | c.b; }

// The libpng calls proper. libpng reports errors by longjmp back here, so
// this function creates no objects of its own that a jump could skip.
bool write_image(png_structp png, png_infop info, std::FILE *f, const Picture &picture,
                 bool palette, std::vector<png_color> &palette_colors,
                 std::map<std::uint32_t, int> &palette_index, std::vector<png_byte> &row)
{
    // Must precede the other libpng calls: a failure in one of them lands here with a non-zero
    // value.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, picture.width, picture.height, 8,
                 palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette) png_set_PLTE(png, info, palette_colors.data(), int(palette_colors.size()));
    png_write_info(png, info);
    for (int r = 0; r < picture.height; ++r) {
        const Rgb *src = &picture.pixels[std::size_t(r) * picture.width];
        if (palette) {
            for (int c = 0; c < picture.width; ++c) row[c] = png_byte(palette_index[key(src[c])]);
        } else {
            for (int c = 0; c < picture.width; ++c) {
                row[3 * c] = src[c].r;
                row[3 * c + 1] = src[c].g;
                row[3 * c + 2] = src[c].b;
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

bool write_png(const std::string &path, const Picture &picture, std::string &error)
{
    File file(path);
    if (!file.f) {
        error = "cannot open " + path + " for writing";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        error = "libpng could not start";
        return false;
    }
    // Everything the error path must release lives outside the jump.
    std::map<std::uint32_t, int> palette_index;
    for (const Rgb &c : picture.pixels) {
        palette_index.emplace(key(c), 0);
        // The 257th colour settles the choice for RGB, so the scan can stop.
        if (palette_index.size() > 256) break;
    }
    const bool palette = palette_index.size() <= 256;
    std::vector<png_color> palette_colors;
    std::vector<png_byte> row(std::size_t(picture.width) * 3);
    if (palette) {
        // Numbers the colours in key order, so each map value is the position of its colour in
        // palette_colors.
        for (auto &entry : palette_index) {
            entry.second = int(palette_colors.size());
            palette_colors.push_back({png_byte(entry.first >> 16), png_byte(entry.first >> 8),
                                      png_byte(entry.first)});
        }
    }
    const bool ok = write_image(png, info, file.f, picture, palette, palette_colors,
                                palette_index, row);
    png_destroy_write_struct(&png, &info);
    if (!ok) error = "libpng failed while writing " + path;
    return ok;
}
