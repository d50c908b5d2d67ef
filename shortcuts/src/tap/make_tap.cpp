#include <cstdlib>
#include <string_view>

#include "tap/key_tap.h"
#include "tap/sim/sim_tap.h"

namespace shortcuts::tap {

namespace {

// Permission script of the sim tap, from QUORVIX_SIM_PERMISSION:
//   "granted" (default): allowed from the start; "denied": never allowed;
//   "prompt": allowed once the user has been asked.
std::unique_ptr<KeyTap> makeSimTap() {
  auto sim = std::make_unique<SimTap>();
  const char* p = std::getenv("QUORVIX_SIM_PERMISSION");
  std::string_view permission = p ? p : "granted";
  if (permission == "denied") {
    sim->allowPreflight = sim->allowRequest = sim->allowCreate = false;
  } else if (permission == "prompt") {
    sim->allowPreflight = false;
    sim->allowCreate = false;
    sim->allowRequest = true;
  }
  return sim;
}

}  // namespace

std::unique_ptr<KeyTap> makeTap() {
  const char* name = std::getenv("QUORVIX_SHORTCUTS_TAP");
  if (name && std::string_view(name) == "sim") return makeSimTap();
  return makeX11Tap();
}

}  // namespace shortcuts::tap
