// The script bridge the shell puts into every page it serves: the global
// object window.__TALLOWMERE__ through which the interface calls commands
// (POST <origin>/ipc/<command>), registers callbacks (channels), listens to
// events and uses its window (POST <origin>/__window/<operation>: start
// dragging, toggle maximize, minimize, close, set zoom {value}). Messages
// from the native side are objects {event, payload} or {callback, payload},
// handed to __TALLOWMERE__.__deliver: by the window directly, or in the
// browser as Server-Sent Events on /events.
#pragma once

#include <string>
#include <string_view>

namespace tallow {

enum class BridgeMode { Window, Browser };

// The window's script message handler through which the page asks for the
// parts of a long reply after the first.
inline constexpr std::string_view kReplyPartHandler = "tallowmereReplyPart";

std::string bridge_script(BridgeMode mode);

// {"event":name,"payload":payload} and {"callback":id,"payload":payload}.
std::string event_message(std::string_view event, std::string_view payload_json);
std::string callback_message(unsigned long long callback_id, std::string_view payload_json);

}  // namespace tallow
