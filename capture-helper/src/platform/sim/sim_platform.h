// A deterministic, scriptable platform described by a scene file (JSON), for tests of paths
// a real desktop cannot reach on demand. See sim_platform.cpp for the scene format.
#ifndef QUORVIX_CAPTURE_SIM_PLATFORM_H
#define QUORVIX_CAPTURE_SIM_PLATFORM_H

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace quorvix::sim {

std::unique_ptr<platform::Platform> makeSimPlatform(const std::string& scenePath, std::string& error);
std::unique_ptr<platform::Platform> makeSimPlatform(const nlohmann::json& scene, std::string& error);

}  // namespace quorvix::sim

#endif
