// Fuzzes the library's handling of outside text: the ICE server list, argument decoding, the
// error buffer and redaction.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ice.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);  // cut at the first NUL, as C callers do
    auto ice = lkpub::parse_ice_servers(text.c_str());
    if (auto* err = std::get_if<std::string>(&ice)) {
        if (err->rfind("iceServers: ", 0) != 0) std::abort();
    }
    auto arg = lkpub::cstr(text.c_str());
    if (auto* view = std::get_if<std::string_view>(&arg)) {
        if (view->size() != std::strlen(text.c_str())) std::abort();
    }
    char buf[8];
    lkpub::write_error(buf, size % 9, text);
    (void)lkpub::redact(text);
    return 0;
}
