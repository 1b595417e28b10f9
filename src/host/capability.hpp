#pragma once
// The host's own operations that the page may call through host(op, args), and the permissions
// of a capability that grant each of them.
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "host/host.hpp"

namespace kestrimon::host {

// The permissions that grant `op` (any one of them suffices); empty for an unknown operation.
// Every known operation has at least one permission, though a capability may grant none of them.
std::span<const std::string_view> permissions_for(std::string_view op);
bool is_known_op(std::string_view op);

// Whether the page of window `window_label` may run `op`. `local_page` tells whether the window
// currently shows the embedded page. The error names the operation and the capability.
Status authorize(const Capability& capability, std::string_view op, std::string_view window_label, bool local_page);

}  // namespace kestrimon::host
