// Whole files in and out of memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvel_host {

// Replaces bytes with the whole content of the file at path. False when it cannot be read.
bool read_file(const std::string &path, std::vector<uint8_t> &bytes);

// Creates or truncates the file at path and writes bytes into it. False when that fails.
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes);

} // namespace morvel_host
