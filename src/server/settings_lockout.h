// Whether a settings text would cut off the connection that sends it: its masks judged against the
// peer's address as the server judges a new connection when it accepts it. Plain functions over
// values: no state, no threads.
#pragma once

#include <uv.h>

#include "base/counted_string.h"
#include "server/ip_mask_list.h"

// Whether the masks serve a peer: an IPv4 peer, or an IPv4-mapped IPv6 one, by its IPv4 address.
// The masks cover no other address, so any other peer is served.
bool masksServePeer(const IpMaskList& masks, const sockaddr_storage& peer);

// Raises PeerException ("Settings refused: the masks would refuse this connection's address
// a.b.c.d ...") when the masks of the text would not serve the peer.
void refuseSelfLockout(const CountedString& text, const sockaddr_storage& peer);
