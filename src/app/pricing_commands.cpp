// pricing_status answers the price table's state at once; refresh_pricing
// fetches a new table on the blocking pool (the command is registered as
// blocking) and answers its model count.
#include <string>

#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "stats/pricing_cache.hpp"
#include "stats/pricing_refresh.hpp"
#include "util/json_writer.hpp"

namespace tallow {

namespace {

Reply pricing_status(CommandCall&) {
    JsonWriter w;
    write_json(w, read_pricing_status());
    return Reply::value(w.take());
}

Reply refresh_pricing(CommandCall&) {
    auto count = refresh_pricing_catalog();
    if (!count) return Reply::error(count.error());
    return Reply::value(std::to_string(*count));
}

}  // namespace

void register_pricing_commands(CommandTable& table) {
    table.add("pricing_status", CommandKind::Sync, pricing_status);
    table.add("refresh_pricing", CommandKind::Blocking, refresh_pricing);
}

}  // namespace tallow
