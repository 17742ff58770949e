/*
 * Moves whole files between disk and byte vectors through binary streams, so no newline is
 * translated either way.
 */
#include "host_support/file_bytes.h"

#include <fstream>
#include <iterator>

namespace morvel_host {

bool read_file(const std::string &path, std::vector<uint8_t> &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Writes out what is still buffered, so that a late failure shows in good().
    out.close();
    return out.good();
}

} // namespace morvel_host
