// PNG output through libpng's simplified interface.
#include "png_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

// Opens the target first, so a bad path fails before any conversion, then hands the pixels to
// libpng and reports the first step that failed.
bool write_png(const std::string &path, const Picture &pic, bool opaque, std::string &error) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    png_image image;
    // libpng needs the unused fields zeroed and the version set before the call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(pic.width);
    image.height = static_cast<png_uint_32>(pic.height);

    // Declared outside the branch because pixels points into it until the write is done.
    std::vector<uint8_t> bgr;
    const void *pixels = pic.bgra.data();
    if (opaque) {
        bgr.resize(static_cast<size_t>(pic.width) * pic.height * 3);
        for (size_t i = 0, n = static_cast<size_t>(pic.width) * pic.height; i < n; ++i)
            std::memcpy(&bgr[i * 3], &pic.bgra[i * 4], 3);
        pixels = bgr.data();
        image.format = PNG_FORMAT_BGR;
    } else {
        image.format = PNG_FORMAT_BGRA;
    }
    // The row stride of 0 means tightly packed rows, as both buffers have.
    const bool written = png_image_write_to_stdio(&image, file, 0, pixels, 0, nullptr) != 0;
    // Flushing brings out errors such as a full disk; errno is saved because fclose may change it.
    const bool flushed = std::fflush(file) == 0;
    const int flush_errno = errno;
    std::fclose(file);
    if (!written) {
        error = "cannot write " + path + ": " + image.message;
        return false;
    }
    if (!flushed) {
        error = "cannot write " + path + ": " + std::strerror(flush_errno);
        return false;
    }
    return true;
}
