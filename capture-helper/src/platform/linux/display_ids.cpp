/*
 * Hashes a display name to an id and steps past ids already handed out, so a name keeps its id
 * unless an earlier display took it.
 */
#include "display_ids.h"

#include <string>

namespace quorvix::linuxdesk {

uint32_t displayIdForName(std::string_view name) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char ch : name) {
        h ^= ch;
        h *= 16777619u;
    }
    return h == 0 ? 1 : h;
}

uint32_t DisplayIds::assign(std::string_view name, size_t index) {
    uint32_t id = name.empty() ? displayIdForName(std::to_string(index)) : displayIdForName(name);
    while (!used_.insert(id).second) id = id + 1 == 0 ? 1 : id + 1;
    return id;
}

}  // namespace quorvix::linuxdesk
