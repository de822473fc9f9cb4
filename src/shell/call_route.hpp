// Which of the two call workers runs a call. The commands that need the price
// table (its refresh fetches over HTTPS) go to the one with the network
// client, and so does a run of --lines, whose commands are not known
// beforehand. The launcher reads this from the arguments and starts that
// worker itself: starting the other one first only to hand the call on costs
// a whole second program start.
#pragma once

#include <string_view>

namespace tallow {

inline bool call_needs_prices(std::string_view command) {
    return command == "pricing_status" || command == "refresh_pricing" || command == "start_agent_stats";
}

// The arguments as tallowmere-call takes them: options (--window, --url and
// --until with a value), then the command. Arguments the worker refuses may
// go either way: both workers refuse them alike.
inline bool call_goes_to_net_worker(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--lines") return true;
        if ((a == "--window" || a == "--url" || a == "--until") && i + 1 < argc) {
            ++i;
        } else if (a == "--") {
            return i + 1 < argc && call_needs_prices(argv[i + 1]);
        } else if (!a.starts_with("--")) {
            return call_needs_prices(a);
        }
    }
    return false;
}

}  // namespace tallow
