/*
 * Turns the running byte total and the send timeout into closed connections. enforce() takes a
 * snapshot of the clients with replies waiting, chooseVictims() picks indexes from those plain
 * figures without touching a client, and enforce() then closes the clients at the same indexes.
 * closeIfStalled() judges one client by time instead of bytes. Both paths count the refusal in the
 * stats before they close the client with a reason text.
 */
#include "server/unsent_budget.h"

#include <algorithm>

#include "base/string_builder.h"
#include "server/client.h"

std::vector<size_t> UnsentBudget::chooseVictims(const std::vector<Backlog>& backlogs,
                                                uint64_t held) const {
  std::vector<size_t> order;
  for (size_t i = 0; i < backlogs.size(); ++i) {
    const Backlog& backlog = backlogs[i];
    // One reply, however large, may always wait alone for a logged-in peer.
    if (backlog.bytes == 0 || (backlog.loggedIn && backlog.writes <= 1)) continue;
    order.push_back(i);
  }
  // The index as last key settles ties, so equal backlogs keep the order of the list.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (backlogs[a].loggedIn != backlogs[b].loggedIn) return !backlogs[a].loggedIn;
    if (backlogs[a].bytes != backlogs[b].bytes) return backlogs[a].bytes > backlogs[b].bytes;
    return a < b;
  });
  std::vector<size_t> chosen;
  for (size_t i : order) {
    // held is a local forecast of the total. With a limit of 100, held 180 and candidates of 50,
    // 40 and 30, it falls to 130, then 90, and the third stays open.
    if (limits.memory == 0 || held <= limits.memory) break;
    chosen.push_back(i);
    held -= std::min(held, backlogs[i].bytes);
  }
  return chosen;
}

void UnsentBudget::enforce(const ItemList& clients, ServerStats& stats) {
  if (!over()) return;
  std::vector<Client*> open;
  std::vector<Backlog> backlogs;
  for (ListItem* item = clients.first(); item != nullptr; item = item->next) {
    Client* client = static_cast<Client*>(item);
    if (client->closing() || client->unsentCounted() == 0) continue;
    // Both vectors grow together, so an index into backlogs also names the client in open.
    open.push_back(client);
    backlogs.push_back(
        Backlog{client->unsentCounted(), client->unsentWriteCount(), client->loggedIn()});
  }
  for (size_t i : chooseVictims(backlogs, total)) {
    StringBuilder reason;
    reason.AppendFormat("%llu", static_cast<unsigned long long>(backlogs[i].bytes));
    reason.Append(" bytes of replies not taken by the peer; replies waiting on all connections ");
    reason.Append("passed ").AppendFormat("%llu", static_cast<unsigned long long>(limits.memory));
    reason.Append(" bytes (unsent_memory), connection closed");
    stats.refuse(ServerStats::RefusedUnsentMemory);
    open[i]->closeForBacklog(reason.CStr());
  }
}

bool UnsentBudget::closeIfStalled(Client& client, uint64_t now, ServerStats& stats) const {
  if (!client.sendStalled(now, limits.sendTimeout)) return false;
  StringBuilder reason;
  reason.Append("replies not taken within ").AppendUInt(limits.sendTimeout);
  reason.Append(" s (send_timeout), connection closed");
  stats.refuse(ServerStats::RefusedSendTimeout);
  client.closeForBacklog(reason.CStr());
  return true;
}

uint64_t UnsentBudget::checkInterval() const noexcept {
  // Without this test a timeout of 0 would be clamped to 100 instead of reporting that it is off.
  if (limits.sendTimeout == 0) return 0;
  // A quarter of the timeout, between 100 ms and 1 s, as for the other deadlines.
  uint64_t interval = static_cast<uint64_t>(limits.sendTimeout) * 1000 / 4;
  // A timeout of 3 s gives 750 ms; 10 s gives 2500, cut to 1000.
  return std::clamp<uint64_t>(interval, 100, 1000);
}
