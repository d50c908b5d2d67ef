// Display ids of the Linux backends: stable across runs, taken from the monitor or output name.
#ifndef QUORVIX_LINUX_DISPLAY_IDS_H
#define QUORVIX_LINUX_DISPLAY_IDS_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

namespace quorvix::linuxdesk {

// The id of a display name (FNV-1a; never 0).
uint32_t displayIdForName(std::string_view name);

// Hands out the ids of one listing: by name (by position when a display has none), the next free
// id when two names collide.
class DisplayIds {
public:
    uint32_t assign(std::string_view name, size_t index);

private:
    std::set<uint32_t> used_;
};

}  // namespace quorvix::linuxdesk

#endif
