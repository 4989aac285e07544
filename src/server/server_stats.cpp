/*
 * Turns refusal causes and request kinds into names by indexing two tables in enumerator order,
 * with an empty string for a number out of range.
 */
#include "server/server_stats.h"

namespace {
// A missing last name would compile and leave a null pointer here.
const char* const kRefusalNames[ServerStats::kRefusalCount] = {
    "address", "descriptors", "login_required", "error", "aborted", "deadline", "limit",
    "prelogin_memory",
    // replies and memory
    "out_of_memory", "unsent_memory", "send_timeout"};
const char* const kRequestNames[ServerStats::kRequestKindCount] = {
    "ping", "login", "set_login", "get_settings", "set_settings", "status"};
}  // namespace

const char* ServerStats::refusalName(int32_t cause) noexcept {
  return cause >= 0 && cause < kRefusalCount ? kRefusalNames[cause] : "";
}

const char* ServerStats::requestName(int32_t kind) noexcept {
  return kind >= 0 && kind < kRequestKindCount ? kRequestNames[kind] : "";
}
