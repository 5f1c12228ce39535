// Lays out a board root: the board's directory tree and the simulation's inputs under sim/.
// Existing files are kept, so provisioning an existing root only fills what is missing.
#pragma once

#include <string>

namespace platform {

// The default board identity of a freshly provisioned root.
inline constexpr const char* kDefaultLanAddress = "192.168.100.7";
inline constexpr const char* kDefaultLanRouter = "192.168.100.1";
inline constexpr const char* kDefaultLanNetmask = "255.255.255.0";
inline constexpr const char* kDefaultInternalAddress = "10.1.1.7";
inline constexpr const char* kDefaultServerAddress = "10.1.1.1";

// Provisions the current root (set_root first). false with a reason in *error.
bool provision_root(std::string* error);

// True when the root looks like a provisioned board root (sim/ and the board's tree).
bool root_is_provisioned();

}  // namespace platform
