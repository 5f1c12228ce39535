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

// Lays the factory prompt sets /mnt/nand1/ppt/1..3 from the sample prompt set of the build
// (VMBOARD_PROMPT_SET_DIR moves it). A set whose prompt.ver is there is left as it is; a set
// without one gets every missing file, its prompt.ver last, so an interrupted run is completed
// by the next. false with a reason in *error, also when the sample set is missing.
bool provision_prompt_sets(std::string* error);

// True when the root looks like a provisioned board root (sim/ and the board's tree).
bool root_is_provisioned();

}  // namespace platform
