#pragma once
// The arm series table, the custom joint configuration file and the settling of the
// node's arm configuration at start.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/awaitable.hpp"
#include "src/interface/arm_params/arm_config.hpp"
#include "src/interface/arm_params/joint_file.hpp"
#include "src/interface/arm_params/params.hpp"

namespace arm_params {

// The built-in series table keyed by series code (0, 9, 10, 11, 12, 14); built afresh
// on each call.
std::map<std::int64_t, ArmConfig> arm_configs();

// Settles the arm configuration for `params`: the table entry of params.arm_series,
// with its joints replaced by those of the file params.param_overwrite when set.
// Logs what it uses; pauses 3 s when the file's joint count differs from the series'
// and 2 s after accepting a file. Ends the node (fatal) on an unknown series, an
// unreadable or invalid file, or bad limits.
boost::asio::awaitable<ArmConfig> load(Params params);

// The first limit violation among the first `count` joints, as its message key
// ("limits-order-error", "limits-vel-negative"), or nullopt.
std::optional<std::string> limits_error(const std::vector<JointParam>& joints, std::size_t count);
// Ends the node with the translated key of limits_error when there is one.
void check_limits(const std::vector<JointParam>& joints, std::size_t count);

// Compact JSON of the joints: {"joints":[{"joint_name":"joint_1","joint_limit":[...]}]}.
std::string to_compact_json(const JointParams& joints);
// Multi-line dump form: JointParams { joints: [ JointParam { ... }, ], }.
std::string dump(const JointParams& joints);

}  // namespace arm_params
