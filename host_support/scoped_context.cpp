/*
 * Opens a clip by its UTF-8 name; if conversion fails, create_context never runs and log_file is
 * not set.
 */
#include "host_support/scoped_context.h"

#include "host_support/utf16.h"

namespace morvel_host {

ScopedContext::ScopedContext(const std::string &utf8_path, int32_t log_file) : ctx(nullptr) {
    if (const auto name = utf16_from_utf8(utf8_path))
        ctx = create_context(name->c_str(), log_file);
}

} // namespace morvel_host
