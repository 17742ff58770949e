// Writing pictures as PNG files (libpng).
#pragma once

#include <string>

#include "picture.h"

// Writes pic to path as PNG, with its alpha channel, or as opaque RGB when opaque is true.
// Returns false and sets error to a one-line reason when the file cannot be written.
bool write_png(const std::string &path, const Picture &pic, bool opaque, std::string &error);
